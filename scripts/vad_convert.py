#!/usr/bin/python3
"""Writes the voice-activity model in whisper.cpp's ggml VAD layout from the ONNX Silero VAD graph.

    vad_convert.py MODEL.onnx OUT.bin

The ONNX graph holds both the 16 kHz and the 8 kHz networks, as the two branches of an `If` on the
sample rate; only the 16 kHz branch is written. Each weight is found by the operation that consumes
it, not by its name or size (several weights share a shape):

  - the STFT basis is the weight of the convolution fed (through padding) by the audio input;
  - the four encoder convolutions follow it, each fed by the activation of the one before;
  - the LSTM's W, R and B inputs lead back, through the slices and concatenations that reorder the
    gates, to weight_ih, weight_hh and the two biases (B is bias_ih followed by bias_hh);
  - the final convolution is the one whose output goes into the sigmoid.

Layout (little-endian int32 unless said): magic 0x67676d6c, the model type as length + bytes,
version major/minor/patch, window 512, context 64, encoder layer count, then (in, out, kernel) for
each encoder layer, LSTM input and hidden sizes, final convolution in and out channels. Then each
tensor: dimension count, name length, type (0 float32, 1 float16), the dimensions innermost first,
the name, and the data in row-major order. Convolution weights (and the STFT basis) are float16,
everything else float32; the final convolution's weight is squeezed to one dimension and its bias to
none.

Needs Debian's python3-onnx (and numpy); call it with /usr/bin/python3.
"""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

MODEL_TYPE = "silero-16k"
VERSION = (6, 2, 0)
WINDOW = 512
CONTEXT = 64
ENCODER = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
LSTM_SIZES = (128, 128)
FINAL_CONV = (128, 1)


class ConversionError(Exception):
    pass


def branch_for_16k(graph):
    """The subgraph of the top-level `If` that runs when the sample rate equals 16000."""
    consts = {}
    for node in graph.node:
        if node.op_type == "Constant":
            consts[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
    for node in graph.node:
        if node.op_type != "If":
            continue
        cond = node.input[0]
        producer = next((n for n in graph.node if cond in n.output), None)
        if producer is None or producer.op_type != "Equal":
            continue
        operands = [consts.get(i) for i in producer.input]
        rates = [int(v.reshape(-1)[0]) for v in operands if v is not None]
        if not rates or "sr" not in producer.input:
            continue
        branches = {a.name: a.g for a in node.attribute if a.type == onnx.AttributeProto.GRAPH}
        if rates[0] == 16000:
            return branches["then_branch"]
        return branches["else_branch"]
    raise ConversionError("no branch on the sample rate found in the graph")


class Graph:
    """A flattened view of one branch: every node of it and of the subgraphs nested inside."""

    def __init__(self, graph):
        self.nodes = []
        self.constants = {}
        self._collect(graph)
        self.producer = {}
        for node in self.nodes:
            for out in node.output:
                self.producer[out] = node
        self.consumers = {}
        for node in self.nodes:
            for name in node.input:
                self.consumers.setdefault(name, []).append(node)

    def _collect(self, graph):
        for init in graph.initializer:
            self.constants[init.name] = numpy_helper.to_array(init)
        for node in graph.node:
            if node.op_type == "Constant" and node.attribute and node.attribute[0].name == "value":
                self.constants[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
                continue
            self.nodes.append(node)
            for attr in node.attribute:
                if attr.type == onnx.AttributeProto.GRAPH:
                    self._collect(attr.g)

    def weight_source(self, name, seen=None):
        """The constant a weight input leads back to, through reshaping and gate reordering."""
        seen = seen or set()
        # Weights are floating point; the integer constants around them are shapes and indices.
        if name in self.constants and self.constants[name].dtype.kind == "f":
            return name
        node = self.producer.get(name)
        if node is None or id(node) in seen:
            return None
        seen.add(id(node))
        if node.op_type in ("Slice", "Unsqueeze", "Squeeze", "Reshape", "Identity", "Cast"):
            return self.weight_source(node.input[0], seen)
        if node.op_type == "Concat":
            sources = {self.weight_source(i, set(seen)) for i in node.input}
            sources.discard(None)
            if len(sources) == 1:
                return sources.pop()
        return None

    def concat_sources(self, name):
        """The distinct constants a concatenation gathers, in order (B of the LSTM)."""
        node = self.producer.get(name)
        while node is not None and node.op_type in ("Unsqueeze", "Reshape", "Identity"):
            node = self.producer.get(node.input[0])
        if node is None or node.op_type != "Concat":
            return []
        out = []
        for i in node.input:
            src = self.weight_source(i)
            if src is not None and src not in out:
                out.append(src)
        return out

    def depends_on(self, name, target):
        """Whether a value is computed from `target` (a graph input)."""
        stack, seen = [name], set()
        while stack and len(seen) < 10000:
            cur = stack.pop()
            if cur == target:
                return True
            if cur in seen:
                continue
            seen.add(cur)
            node = self.producer.get(cur)
            if node is not None:
                stack.extend(node.input)
        return False

    def follows(self, node, op_type):
        """The first node of `op_type` that consumes the output of `node`, through casts and reshapes."""
        frontier = list(node.output)
        for _ in range(16):
            nxt = []
            for value in frontier:
                for c in self.consumers.get(value, []):
                    if c.op_type == op_type:
                        return c
                    nxt.extend(c.output)
            frontier = nxt
        return None


def find_tensors(g):
    convs = [n for n in g.nodes if n.op_type == "Conv"]
    # The STFT is the only convolution without a bias, and it reads the audio input.
    stft = [c for c in convs if len(c.input) == 2 and g.depends_on(c.input[0], "input")
            and g.weight_source(c.input[1]) is not None]
    if len(stft) != 1:
        raise ConversionError(f"expected one STFT convolution, found {len(stft)}")
    tensors = [("_model.stft.forward_basis_buffer", g.weight_source(stft[0].input[1]))]

    encoder = []
    current = stft[0]
    for _ in ENCODER:
        nxt = g.follows(current, "Conv")
        if nxt is None or len(nxt.input) < 3:
            raise ConversionError("the encoder chain does not have four biased convolutions")
        encoder.append(nxt)
        current = nxt
    for i, conv in enumerate(encoder):
        tensors.append((f"_model.encoder.{i}.reparam_conv.weight", g.weight_source(conv.input[1])))
        tensors.append((f"_model.encoder.{i}.reparam_conv.bias", g.weight_source(conv.input[2])))

    lstms = [n for n in g.nodes if n.op_type == "LSTM"]
    if not lstms:
        raise ConversionError("no LSTM in the graph")
    found = set()
    for lstm in lstms:
        biases = tuple(g.concat_sources(lstm.input[3]))
        found.add((g.weight_source(lstm.input[1]), g.weight_source(lstm.input[2]), biases))
    if len(found) != 1:
        raise ConversionError("the LSTMs of the graph do not share one set of weights")
    w_ih, w_hh, biases = found.pop()
    if w_ih is None or w_hh is None or len(biases) != 2:
        raise ConversionError("the LSTM's weights could not be traced to constants")
    tensors += [("_model.decoder.rnn.weight_ih", w_ih), ("_model.decoder.rnn.weight_hh", w_hh),
                ("_model.decoder.rnn.bias_ih", biases[0]), ("_model.decoder.rnn.bias_hh", biases[1])]

    final = [c for c in convs if g.follows(c, "Sigmoid") is not None and len(c.input) >= 3]
    if len(final) != 1:
        raise ConversionError(f"expected one convolution before the sigmoid, found {len(final)}")
    tensors.append(("_model.decoder.decoder.2.weight", g.weight_source(final[0].input[1])))
    tensors.append(("_model.decoder.decoder.2.bias", g.weight_source(final[0].input[2])))

    missing = [name for name, src in tensors if src is None]
    if missing:
        raise ConversionError("not traced to a constant: " + ", ".join(missing))
    if len({src for _, src in tensors}) != len(tensors):
        raise ConversionError("two tensors traced to the same constant")
    return {name: g.constants[src] for name, src in tensors}


ORDER = ([f"_model.encoder.{i}.reparam_conv.{k}" for i in range(4) for k in ("weight", "bias")]
         + ["_model.decoder.rnn.weight_ih", "_model.decoder.rnn.weight_hh",
            "_model.decoder.rnn.bias_ih", "_model.decoder.rnn.bias_hh",
            "_model.decoder.decoder.2.weight", "_model.decoder.decoder.2.bias",
            "_model.stft.forward_basis_buffer"])

EXPECTED_SHAPES = {
    "_model.stft.forward_basis_buffer": (258, 1, 256),
    "_model.encoder.0.reparam_conv.weight": (128, 129, 3),
    "_model.encoder.1.reparam_conv.weight": (64, 128, 3),
    "_model.encoder.2.reparam_conv.weight": (64, 64, 3),
    "_model.encoder.3.reparam_conv.weight": (128, 64, 3),
    "_model.encoder.0.reparam_conv.bias": (128,),
    "_model.encoder.1.reparam_conv.bias": (64,),
    "_model.encoder.2.reparam_conv.bias": (64,),
    "_model.encoder.3.reparam_conv.bias": (128,),
    "_model.decoder.rnn.weight_ih": (512, 128),
    "_model.decoder.rnn.weight_hh": (512, 128),
    "_model.decoder.rnn.bias_ih": (512,),
    "_model.decoder.rnn.bias_hh": (512,),
    "_model.decoder.decoder.2.weight": (1, 128, 1),
    "_model.decoder.decoder.2.bias": (1,),
}


def write_model(tensors, out):
    i32 = lambda v: struct.pack("<i", v)
    parts = [i32(0x67676D6C), i32(len(MODEL_TYPE)), MODEL_TYPE.encode()]
    parts += [i32(v) for v in VERSION] + [i32(WINDOW), i32(CONTEXT), i32(len(ENCODER))]
    for layer in ENCODER:
        parts += [i32(v) for v in layer]
    parts += [i32(v) for v in LSTM_SIZES] + [i32(v) for v in FINAL_CONV]
    for name in ORDER:
        data = np.asarray(tensors[name], dtype=np.float32)
        if data.shape != EXPECTED_SHAPES[name]:
            raise ConversionError(f"{name} has shape {data.shape}, expected {EXPECTED_SHAPES[name]}")
        if name == "_model.stft.forward_basis_buffer":
            dims = list(data.shape)
            half = True
        else:
            data = data.squeeze()
            dims = list(data.shape)
            half = name.endswith(".weight") and (".encoder." in name or "decoder.decoder.2" in name)
        if half:
            data = data.astype(np.float16)
        dims.reverse()
        encoded = name.encode()
        parts += [i32(len(dims)), i32(len(encoded)), i32(1 if half else 0)]
        parts += [i32(d) for d in dims] + [encoded]
        parts.append(np.ascontiguousarray(data).astype(data.dtype.newbyteorder("<")).tobytes())
    with open(out, "wb") as f:
        f.write(b"".join(parts))


def main(argv):
    if len(argv) != 3:
        print("usage: vad_convert.py MODEL.onnx OUT.bin", file=sys.stderr)
        return 2
    try:
        model = onnx.load(argv[1])
        g = Graph(branch_for_16k(model.graph))
        write_model(find_tensors(g), argv[2])
    except ConversionError as e:
        print(f"vad_convert: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
