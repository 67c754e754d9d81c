# Talks to a running client over the toolkit's send mechanism (X11 only), the way the development
# run reads what the window shows and asks it to quit.
#
#   wish8.6 devrun-probe.tcl PID status   prints the dashboard's status line
#   wish8.6 devrun-probe.tcl PID quit     the application quit command, as the menu would run it
#   wish8.6 devrun-probe.tcl PID show     the application reopen hook, as the Dock icon would run it
#   wish8.6 devrun-probe.tcl PID close    the window manager's close request for the main window
#   wish8.6 devrun-probe.tcl PID state    prints the main window's state (normal, withdrawn, ...)
#
# The client is the interpreter whose process id is PID, so another toolkit program on the same
# display is never asked. Exit status 1 when no such interpreter answers.
wm withdraw .
# Both ends of the send mechanism agree on UTF-8 whatever the locale.
encoding system utf-8
fconfigure stdout -encoding utf-8
lassign $argv pid command

foreach app [winfo interps] {
    if {$app eq [tk appname]} continue
    if {[catch {send $app pid} other] || $other ne $pid} continue
    switch -- $command {
        status {
            if {[catch {send $app {set kestrune_status}} text]} {
                puts stderr "the client has no status line: $text"
                exit 1
            }
            puts -nonewline $text
        }
        quit {
            # Asynchronous: the client may end before it could answer.
            send -async $app ::tk::mac::Quit
            update
        }
        show {
            # The application's reopen hook, as a click on the Dock icon runs it.
            send $app ::tk::mac::ReopenApplication
        }
        close {
            # The window manager's close request, as the title bar's close button sends it.
            send $app {eval [wm protocol . WM_DELETE_WINDOW]}
        }
        state {
            puts -nonewline [send $app {wm state .}]
        }
        default {
            puts stderr "unknown probe command $command"
            exit 2
        }
    }
    exit 0
}
exit 1
