# A Tk entry in a window of its own, the other kind of paste target: Tk asks for the clipboard with
# CurrentTime rather than with the key's time. It prints its whole text on a line of standard
# output after every change, and "ready" once shown.
#   wish tk_entry.tcl TITLE [busy:MS]
# With busy:MS its UI thread is busy for MS milliseconds when Ctrl+V arrives, before it pastes.
set title [lindex $argv 0]
set busy 0
foreach arg [lrange $argv 1 end] {
  if {[string match busy:* $arg]} { set busy [string range $arg 5 end] }
}
wm title . $title
wm geometry . 600x40+100+100
set value ""
entry .e -textvariable value -width 60
pack .e -fill x
trace add variable value write {apply {{args} {puts "text:$::value"; flush stdout}}}
# The entry's own binding runs before its class binding, which pastes.
if {$busy > 0} { bind .e <Control-v> [list after $busy] }
focus .e
update
puts ready
flush stdout
