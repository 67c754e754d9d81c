# Talks to a running client over the toolkit's send mechanism (X11 only), the way the development
# run reads what the window shows and asks it to quit.
#
#   wish8.6 devrun-probe.tcl PID status   prints the dashboard's status line
#   wish8.6 devrun-probe.tcl PID quit     the application quit command, as the menu would run it
#   wish8.6 devrun-probe.tcl PID show     the application reopen hook, as the Dock icon would run it
#   wish8.6 devrun-probe.tcl PID close    the window manager's close request for the main window
#   wish8.6 devrun-probe.tcl PID state    prints the main window's state (normal, withdrawn, ...)
#   wish8.6 devrun-probe.tcl PID box      prints the text of the message box shown, then presses OK
#   wish8.6 devrun-probe.tcl PID title    prints the main window's title
#   wish8.6 devrun-probe.tcl PID traffic-open     presses "流量与日志"
#   wish8.6 devrun-probe.tcl PID traffic-window   prints the traffic dialog's window id
#   wish8.6 devrun-probe.tcl PID traffic-summary  prints the dialog's summary text
#   wish8.6 devrun-probe.tcl PID traffic-log      prints the dialog's access-log listing
#   wish8.6 devrun-probe.tcl PID diagnose            presses "一键诊断"
#   wish8.6 devrun-probe.tcl PID diagnostics-report  prints the diagnostics window's report
#   wish8.6 devrun-probe.tcl PID diagnostics-copy    presses "复制诊断结果", prints the clipboard
#   wish8.6 devrun-probe.tcl PID diagnostics-frame   prints the diagnostics window's X window id
#   wish8.6 devrun-probe.tcl PID press WINDOW TEXT    invokes the button labelled TEXT in WINDOW
#   wish8.6 devrun-probe.tcl PID switch WINDOW TEXT   flips the check button (switch) labelled TEXT
#   wish8.6 devrun-probe.tcl PID switched WINDOW TEXT prints 1 when that switch is on, else 0
#   wish8.6 devrun-probe.tcl PID window-id WINDOW     the X window of WINDOW, for a screenshot
#   wish8.6 devrun-probe.tcl PID close-dialog WINDOW  closes the dialog WINDOW
#   wish8.6 devrun-probe.tcl PID minimum WINDOW       sets WINDOW to its minimum size
#   wish8.6 devrun-probe.tcl PID dialog-cycles TEXT WINDOW N  N times: presses the main window's
#                                                     button TEXT, waits until the dialog WINDOW
#                                                     has drawn itself, and closes it
#   wish8.6 devrun-probe.tcl PID rows                 the node picker's rows: id, the whole label,
#                                                     then each cell as shown (a long name cut
#                                                     with "…"), tab-separated, one row a line
#   wish8.6 devrun-probe.tcl PID picker               the picker's test button text, tab, notice
#   wish8.6 devrun-probe.tcl PID speed-test SECONDS   presses "测速全部" and follows the test to its
#                                                     end: a line per finished node (milliseconds
#                                                     since the one before, then its row), then
#                                                     the notice
#   wish8.6 devrun-probe.tcl PID choose ID            selects node ID in the picker and uses it
#   wish8.6 devrun-probe.tcl PID mode LABEL           picks LABEL in the route row's mode selector;
#                                                     from then on the client records every text
#                                                     its status line takes
#   wish8.6 devrun-probe.tcl PID status-seen          those texts, one a line, oldest first
#   wish8.6 devrun-probe.tcl PID type WINDOW N TEXT   replaces the text of WINDOW's Nth text field
#   wish8.6 devrun-probe.tcl PID texts                the main window's texts, a Tcl list a line:
#                                                     font family, size, weight, text
#   wish8.6 devrun-probe.tcl PID dialog-texts TEXT WINDOW  presses the main window's button TEXT,
#                                                     prints the texts of the dialog WINDOW as
#                                                     "texts" does once it has drawn itself, and
#                                                     closes it
#
# WINDOW is "main" or a dialog's title. Values go to the client as list words, never as script
# text, so labels from the service cannot change what is run there.
#
# The client is the interpreter whose process id is PID, so another toolkit program on the same
# display is never asked. Exit status 1 when no such interpreter answers.
wm withdraw .
# Both ends of the send mechanism agree on UTF-8 whatever the locale.
encoding system utf-8
fconfigure stdout -encoding utf-8
lassign $argv pid command
set args [lrange $argv 2 end]

# Run inside the client: the toplevel of a window, and the widgets of one class under it.
set toplevel_of {{title} {
    if {$title eq "main"} { return . }
    foreach w [winfo children .] {
        if {[winfo class $w] eq "Toplevel" && [wm title $w] eq $title} { return $w }
    }
    return ""
}}
# The dialogs are children of the main window too: they are not part of it here.
set widgets_of {{top class} {
    set found {}
    set todo [list $top]
    while {[llength $todo]} {
        set todo [lassign $todo w]
        foreach child [winfo children $w] {
            if {[winfo class $child] ne "Toplevel"} { lappend todo $child }
        }
        if {[winfo class $w] eq $class} { lappend found $w }
    }
    return $found
}}

proc remote {args} { global app; send $app $args }
proc top {title} {
    global toplevel_of
    set w [remote apply $toplevel_of $title]
    if {$w eq ""} { fail "no window titled $title" }
    return $w
}
proc widgets {top class} { global widgets_of; remote apply $widgets_of $top $class }
proc button_in {title text} {
    foreach b [widgets [top $title] TButton] {
        if {[remote $b cget -text] eq $text} { return $b }
    }
    fail "no button $text in $title"
}
proc switch_in {title text} {
    foreach b [widgets [top $title] TCheckbutton] {
        if {[remote $b cget -text] eq $text} { return $b }
    }
    fail "no switch $text in $title"
}
proc picker_tree {} { lindex [widgets [top 选择节点] Treeview] 0 }
proc fail {message} { puts stderr $message; exit 1 }
# Presses button `b` and waits until the dialog titled `title` has drawn itself, as a person sees
# it; returns the dialog.
proc open_drawn {b title} {
    global app toplevel_of
    send -async $app [list $b invoke]
    set deadline [expr {[clock milliseconds] + 10000}]
    while {[set w [remote apply $toplevel_of $title]] eq "" || ![remote winfo viewable $w]} {
        if {[clock milliseconds] > $deadline} { fail "the dialog $title did not open" }
        after 5
    }
    remote update
    after 20
    return $w
}
# The texts of the window `top` as a list a line: font family, size, weight, text.
proc print_texts {top} {
    foreach class {TLabel TButton TCheckbutton TCombobox Text Treeview} {
        foreach w [widgets $top $class] {
            if {$class eq "Treeview"} {
                # A table's cells, as one text: their glyphs are what they cost.
                set text {}
                foreach item [remote $w children {}] { lappend text {*}[remote $w item $item -values] }
                set text [join $text " "]
                set font [remote ttk::style lookup Treeview -font]
                if {$font eq ""} { set font TkDefaultFont }
            } elseif {$class eq "Text"} {
                set text [remote $w get 1.0 {end - 1 chars}]
                set font [remote $w cget -font]
            } else {
                if {$class eq "TCombobox"} {
                    set text [remote $w get]
                } elseif {[set var [remote $w cget -textvariable]] ne ""} {
                    set text [remote set ::$var]
                } else {
                    set text [remote $w cget -text]
                }
                set style [remote $w cget -style]
                if {$style eq ""} { set style $class }
                set font [remote ttk::style lookup $style -font]
                if {$font eq ""} { set font [expr {$class eq "TCombobox" ? "TkTextFont" : "TkDefaultFont"}] }
            }
            if {$text eq ""} continue
            set actual [remote font actual $font]
            puts [list [dict get $actual -family] [dict get $actual -size] [dict get $actual -weight] \
                [string map {\n " "} $text]]
        }
    }
}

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
    proc ::devrun_diagnostics {} {
        foreach w [winfo children .] {
            if {[winfo class $w] eq "Toplevel" && [wm title $w] eq "Kestrune 连接诊断"} {return $w}
        }
        error "no diagnostics window is open"
    }
}
array set commands {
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
    diagnose {[::devrun_find . TButton 一键诊断] invoke}
    diagnostics-report {[::devrun_find [::devrun_diagnostics] Text] get 1.0 {end - 1 chars}}
    diagnostics-copy {[::devrun_find [::devrun_diagnostics] TButton 复制诊断结果] invoke}
    diagnostics-frame {wm frame [::devrun_diagnostics]}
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
        press {
            lassign $args title text
            set b [button_in $title $text]
            # Asynchronous: the button may open a modal dialog.
            send -async $app [list $b invoke]
            update
        }
        switch {
            lassign $args title text
            # Asynchronous: a refusal shows a message box.
            send -async $app [list [switch_in $title $text] invoke]
            update
        }
        switched {
            lassign $args title text
            set b [switch_in $title $text]
            puts -nonewline [expr {[remote set [remote $b cget -variable]] eq [remote $b cget -onvalue]}]
        }
        window-id { puts [remote winfo id [top [lindex $args 0]]] }
        texts { print_texts . }
        dialog-texts {
            lassign $args text title
            set w [open_drawn [button_in main $text] $title]
            print_texts $w
            remote destroy $w
        }
        close-dialog { remote destroy [top [lindex $args 0]] }
        minimum {
            set w [top [lindex $args 0]]
            lassign [remote wm minsize $w] width height
            remote wm geometry $w ${width}x${height}
            remote update
        }
        dialog-cycles {
            lassign $args text title n
            set b [button_in main $text]
            for {set i 0} {$i < $n} {incr i} { remote destroy [open_drawn $b $title] }
        }
        rows {
            set tree [picker_tree]
            foreach row [remote $tree children {}] {
                puts [join [linsert [remote $tree item $row -values] 0 $row [remote $tree item $row -text]] \t]
            }
        }
        picker {
            set notice [lindex [widgets [top 选择节点] TLabel] end]
            set test [lindex [widgets [top 选择节点] TButton] end]
            puts "[remote $test cget -text]\t[remote set [remote $notice cget -textvariable]]"
        }
        speed-test {
            set dialog [top 选择节点]
            set tree [picker_tree]
            set test [button_in 选择节点 测速全部]
            set notice_var [remote [lindex [widgets $dialog TLabel] end] cget -textvariable]
            send -async $app [list $test invoke]
            set deadline [expr {[clock milliseconds] + 1000 * [lindex $args 0]}]
            set done [dict create]
            set running 0
            # One round trip a look. A node's "测速中…" may never be drawn when its result lands
            # in the same refresh, so a node's time runs from the end of the one before it.
            set look {{tree test} {
                set rows [list [$test cget -text]]
                foreach row [$tree children {}] { lappend rows $row [$tree item $row -values] }
                return $rows
            }}
            set previous [clock milliseconds]
            while {[clock milliseconds] < $deadline} {
                set now [clock milliseconds]
                set seen [lassign [remote apply $look $tree $test] text]
                foreach {row cells} $seen {
                    if {[lindex $cells 2] in {— 测速中…} || [dict exists $done $row]} continue
                    dict set done $row 1
                    puts [join [linsert [linsert $cells 0 $row] 0 [expr {$now - $previous}]] \t]
                    flush stdout
                    set previous $now
                }
                if {$text eq "停止测速"} { set running 1 }
                if {$running && $text eq "测速全部"} {
                    puts [remote set $notice_var]
                    exit 0
                }
                after 20
            }
            fail "the speed test did not end in time"
        }
        choose {
            set tree [picker_tree]
            remote $tree selection set [list [lindex $args 0]]
            send -async $app [list [button_in 选择节点 使用选中节点] invoke]
            update
        }
        mode {
            # Recorded by a trace in the client, so that a reconnect that is over between two
            # looks of the run is seen all the same.
            remote apply {{} {
                set record {apply {{args} {lappend ::devrun_status_seen $::kestrune_status}}}
                trace remove variable ::kestrune_status write $record
                set ::devrun_status_seen {}
                trace add variable ::kestrune_status write $record
            }}
            set box [lindex [widgets . TCombobox] 0]
            remote $box set [lindex $args 0]
            remote event generate $box <<ComboboxSelected>>
        }
        status-seen {
            if {[catch {remote set ::devrun_status_seen} seen]} { fail "no status texts are recorded" }
            foreach text $seen { puts [string map {\n " "} $text] }
        }
        type {
            lassign $args title n text
            set field [lindex [widgets [top $title] Text] $n]
            remote $field delete 1.0 end
            remote $field insert 1.0 $text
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
        title {
            puts -nonewline [send $app {wm title .}]
        }
        box {
            # The text of the message box the client shows, which is then dismissed.
            if {[catch {send $app {.__tk__messagebox.msg cget -text}} text]} {
                puts stderr "the client shows no message box"
                exit 1
            }
            send -async $app {.__tk__messagebox.ok invoke}
            update
            puts -nonewline $text
        }
        traffic-open - traffic-window - traffic-summary - traffic-log -
        diagnose - diagnostics-report - diagnostics-copy - diagnostics-frame {
            if {[catch {send $app $finder} problem] || [catch {send $app $commands($command)} text]} {
                puts stderr "$command: [expr {[info exists problem] && $problem ne "" ? $problem : $text}]"
                exit 1
            }
            # The copied report is read back through the display's clipboard, as another
            # program would paste it.
            if {$command eq "diagnostics-copy"} { set text [clipboard get -type UTF8_STRING] }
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
