# Talks to a running client over the toolkit's send mechanism (X11 only), the way the development
# run reads what the window shows and asks it to quit.
#
#   wish8.6 devrun-probe.tcl PID status   prints the dashboard's status line
#   wish8.6 devrun-probe.tcl PID quit     the application quit command, as the menu would run it
#   wish8.6 devrun-probe.tcl PID diagnose            presses "一键诊断"
#   wish8.6 devrun-probe.tcl PID diagnostics-report  prints the diagnostics window's report
#   wish8.6 devrun-probe.tcl PID diagnostics-copy    presses "复制诊断结果", prints the clipboard
#   wish8.6 devrun-probe.tcl PID diagnostics-frame   prints the diagnostics window's X window id
#
# The client is the interpreter whose process id is PID, so another toolkit program on the same
# display is never asked. Exit status 1 when no such interpreter answers.
wm withdraw .
fconfigure stdout -encoding utf-8
lassign $argv pid command

# One command in the client, sent as a list of words, so no text is ever read as script.
proc remote {args} { send $::app $args }
# The first widget of the class (and button text) under a path of the client, or "".
proc find_widget {parent class {text ""}} {
    foreach child [remote winfo children $parent] {
        if {[remote winfo class $child] eq $class && ($text eq "" || [remote $child cget -text] eq $text)} {
            return $child
        }
        set found [find_widget $child $class $text]
        if {$found ne ""} { return $found }
    }
    return ""
}
proc diagnostics_window {} {
    foreach child [remote winfo children .] {
        if {[remote winfo class $child] eq "Toplevel" && [remote wm title $child] eq "Kestrune 连接诊断"} {
            return $child
        }
    }
    puts stderr "no diagnostics window is open"
    exit 1
}
proc press {parent text} {
    set button [find_widget $parent TButton $text]
    if {$button eq ""} {
        puts stderr "no button $text"
        exit 1
    }
    remote $button invoke
}

foreach ::app [winfo interps] {
    set app $::app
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
        diagnose { press . 一键诊断 }
        diagnostics-report {
            puts -nonewline [remote [find_widget [diagnostics_window] Text] get 1.0 end-1c]
        }
        diagnostics-copy {
            press [diagnostics_window] 复制诊断结果
            # Read back through the display's clipboard, as another program would paste it.
            puts -nonewline [clipboard get -type UTF8_STRING]
        }
        diagnostics-frame { puts [remote wm frame [diagnostics_window]] }
        default {
            puts stderr "unknown probe command $command"
            exit 2
        }
    }
    exit 0
}
exit 1
