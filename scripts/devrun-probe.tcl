# Talks to a running client over the toolkit's send mechanism (X11 only), the way the development
# run reads what the window shows and asks it to quit.
#
#   wish8.6 devrun-probe.tcl PID status   prints the dashboard's status line
#   wish8.6 devrun-probe.tcl PID quit     the application quit command, as the menu would run it
#   wish8.6 devrun-probe.tcl PID press WINDOW TEXT    invokes the button labelled TEXT in WINDOW
#   wish8.6 devrun-probe.tcl PID window-id WINDOW     the X window of WINDOW, for a screenshot
#   wish8.6 devrun-probe.tcl PID close WINDOW         closes WINDOW as the window manager would
#   wish8.6 devrun-probe.tcl PID rows                 the node picker's rows: id, then each cell,
#                                                     tab-separated, one row a line
#   wish8.6 devrun-probe.tcl PID picker               the picker's test button text, tab, notice
#   wish8.6 devrun-probe.tcl PID speed-test SECONDS   presses "测速全部" and follows the test to its
#                                                     end: a line per finished node (milliseconds
#                                                     since the one before, then its row), then
#                                                     the notice
#   wish8.6 devrun-probe.tcl PID choose ID            selects node ID in the picker and uses it
#   wish8.6 devrun-probe.tcl PID mode LABEL           picks LABEL in the route row's mode selector
#   wish8.6 devrun-probe.tcl PID type WINDOW N TEXT   replaces the text of WINDOW's Nth text field
#
# WINDOW is "main" or a dialog's title. Values go to the client as list words, never as script
# text, so labels from the service cannot change what is run there.
#
# The client is the interpreter whose process id is PID, so another toolkit program on the same
# display is never asked. Exit status 1 when no such interpreter answers.
wm withdraw .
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
set widgets_of {{top class} {
    set found {}
    set todo [list $top]
    while {[llength $todo]} {
        set todo [lassign $todo w]
        lappend todo {*}[winfo children $w]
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
proc picker_tree {} { lindex [widgets [top 选择节点] Treeview] 0 }
proc fail {message} { puts stderr $message; exit 1 }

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
        window-id { puts [remote winfo id [top [lindex $args 0]]] }
        close { remote destroy [top [lindex $args 0]] }
        rows {
            set tree [picker_tree]
            foreach row [remote $tree children {}] {
                puts [join [linsert [remote $tree item $row -values] 0 $row] \t]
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
            set box [lindex [widgets . TCombobox] 0]
            remote $box set [lindex $args 0]
            remote event generate $box <<ComboboxSelected>>
        }
        type {
            lassign $args title n text
            set field [lindex [widgets [top $title] Text] $n]
            remote $field delete 1.0 end
            remote $field insert 1.0 $text
        }
        default {
            puts stderr "unknown probe command $command"
            exit 2
        }
    }
    exit 0
}
exit 1
