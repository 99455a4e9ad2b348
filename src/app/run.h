#pragma once
// Process entry and start-up.
namespace vz {
// The program entry: runs the program and returns its exit code.
int app_main(int argc, char** argv);
// The start-up sequence, then the event loop until the program ends; returns the exit code.
int run(int argc, char** argv);
}  // namespace vz
