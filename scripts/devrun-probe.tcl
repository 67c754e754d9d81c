# Talks to a running client over the toolkit's send mechanism (X11 only), the way the development
# run reads what the window shows and asks it to quit.
#
#   wish8.6 devrun-probe.tcl PID status   prints the dashboard's status line
#   wish8.6 devrun-probe.tcl PID quit     the application quit command, as the menu would run it
#   wish8.6 devrun-probe.tcl PID show     the application reopen hook, as the Dock icon would run it
#   wish8.6 devrun-probe.tcl PID close    the window manager's close request for the main window
#   wish8.6 devrun-probe.tcl PID state    prints the main window's state (normal, withdrawn, ...)
#   wish8.6 devrun-probe.tcl PID traffic-open     presses "流量与日志"
#   wish8.6 devrun-probe.tcl PID traffic-window   prints the traffic dialog's window id
#   wish8.6 devrun-probe.tcl PID traffic-summary  prints the dialog's summary text
#   wish8.6 devrun-probe.tcl PID traffic-log      prints the dialog's access-log listing
#
# The client is the interpreter whose process id is PID, so another toolkit program on the same
# display is never asked. Exit status 1 when no such interpreter answers.
wm withdraw .
# Both ends of the send mechanism agree on UTF-8 whatever the locale.
encoding system utf-8
fconfigure stdout -encoding utf-8
lassign $argv pid command

# Run inside the client: the widget of a class (and text) anywhere under a window, and the
# traffic dialog's toplevel.
set finder {
    proc ::devrun_find {w class {text ""}} {
        foreach child [winfo children $w] {
            if {[winfo class $child] eq $class &&
                ($text eq "" || [catch {$child cget -text} t] == 0 && $t eq $text)} {
                return $child
            }
            set found [::devrun_find $child $class $text]
            if {$found ne ""} {return $found}
        }
        return ""
    }
    proc ::devrun_traffic {} {
        foreach w [winfo children .] {
            if {[winfo class $w] eq "Toplevel" && [wm title $w] eq "流量与访问日志"} {return $w}
        }
        error "no traffic dialog is open"
    }
}
array set traffic {
    traffic-open {[::devrun_find . TButton 流量与日志] invoke}
    traffic-window {winfo id [::devrun_traffic]}
    traffic-summary {
        foreach label [winfo children [lindex [winfo children [::devrun_traffic]] 0]] {
            if {[winfo class $label] ne "TLabel" || [set var [$label cget -textvariable]] eq ""} continue
            set text [set ::$var]
            if {[string match 本次连接累计* $text] || [string match 实时流量* $text]} {return $text}
        }
        return ""
    }
    traffic-log {[::devrun_find [::devrun_traffic] Text] get 1.0 {end - 1 chars}}
}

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
        traffic-open - traffic-window - traffic-summary - traffic-log {
            if {[catch {send $app $finder} problem] || [catch {send $app $traffic($command)} text]} {
                puts stderr "$command: [expr {[info exists problem] && $problem ne "" ? $problem : $text}]"
                exit 1
            }
            puts -nonewline $text
        }
        default {
            puts stderr "unknown probe command $command"
            exit 2
        }
    }
    exit 0
}
exit 1
