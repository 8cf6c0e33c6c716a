#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The guest's /init: runs nubo against ttyS1 (an emulated 16550 whose other end is the
# simulated modem) case after case and reports everything on the console, ttyS0, for the
# host to judge. Console lines that start with "@@" are for the host:
#   @@case NAME          a case begins
#   @@v KEY VALUE        a one-line value of the current case
#   @@b KEY BASE64       a file of the current case, whole
#   @@m N                the scratch register of ttyS1 was just set to N (a trace marker)
#   @@sync TAG           the guest waits for one line on the console: the host has noted how
#                        many bytes the modem has received so far
#   @@done               every case has run
# A window of the register trace runs from a case's first marker to its last; nothing but
# the program under test and the probe touches ttyS1 inside it.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
stty -echo </dev/console
# The console stays open as descriptor 3 for the markers' announcements, also where standard
# output is a pipe: opening /dev/console again would write ttyS0's modem-control register in
# the middle of a trace window.
exec 3>&1

DEV=/dev/ttyS1
LOCK=/run/lock/LCK..ttyS1
USER_ID=1000
mkdir -p /run/lock /work /scratch
chmod 1777 /tmp /work /run/lock
chmod 666 $DEV
cp /etc/nubo/NUBO.CMD /etc/nubo/NUBO.CFG /work/
cd /work
export TZ=UTC NUBO_COM2=$DEV

# The settings ttyS1 starts with, put back after every case.
INITIAL=$(stty -F $DEV -g)

marks=0
next_mark() { marks=$((marks % 255 + 1)); }
mark() {
    probe mark "$1"
    echo "@@m $1" >&3
}

# Numbers a case's trace window: start and end marks, and a middle one when asked for;
# the host reads them from the case's "marks" value.
#   take_marks [middle]
take_marks() {
    next_mark; start=$marks
    if [ "${1:-}" = middle ]; then
        next_mark; middle=$marks
    fi
    next_mark; end=$marks
    if [ "${1:-}" = middle ]; then
        value marks "$start $middle $end"
    else
        value marks "$start $end"
    fi
}
sync_host() {
    echo "@@sync $1"
    read -r _reply
}
value() { echo "@@v $1 $2"; }
blob() {
    if [ -f "$2" ]; then
        echo "@@b $1 $(base64 -w 0 "$2")"
    else
        echo "@@v $1 missing"
    fi
}
settings() { stty -F $DEV -a 2>/dev/null | tr '\n' ' '; }
reset_port() {
    rm -f $LOCK /work/*.log
    stty -F $DEV "$INITIAL" hupcl 2>/dev/null
}

# Runs "nubo 2 SPEED 0 LOG" as a case: the settings before and after, the markers around the
# run and one while it runs (with the lines and the lock file seen then), the status, the
# screen, standard error and the log.
#   log_case NAME SPEED [STTY SETTINGS TO START FROM]
# With STALE_LOCK set, a lock file of a process that has ended is there before the run.
log_case() {
    name=$1
    speed=$2
    shift 2
    echo "@@case $name"
    [ $# -gt 0 ] && stty -F $DEV "$@" 2>/dev/null
    value before "$(settings)"
    take_marks middle
    if [ -n "$STALE_LOCK" ]; then
        true &
        gone=$!
        wait $gone
        printf '%10d\n' $gone >$LOCK
        value stale_pid $gone
    fi
    sync_host begin
    mark $start
    nubo 2 "$speed" 0 /work/c.log >/scratch/out 2>/scratch/err &
    pid=$!
    (
        # Once nubo has raised the lines it waits about a second before its first command.
        probe waitup
        sleep 0.3
        mark $middle
        probe lines >/scratch/mid
        # Root gets past nubo's exclusive mark; a second open leaves the lines alone.
        settings >/scratch/during
        cat $LOCK >/scratch/lock 2>/dev/null || echo absent >/scratch/lock
        stat -c %a $LOCK >/scratch/lock_mode 2>/dev/null
    ) &
    helper=$!
    wait $pid
    status=$?
    wait $helper
    mark $end
    value lines_after "$(probe lines)"
    sync_host end
    value status $status
    value pid $pid
    value lines_mid "$(cat /scratch/mid)"
    value during "$(cat /scratch/during)"
    value lock_mid "$(cat /scratch/lock)"
    value lock_mode_mid "$(cat /scratch/lock_mode 2>/dev/null)"
    if [ -e $LOCK ]; then value lock_after present; else value lock_after absent; fi
    value after "$(settings)"
    blob stdout /scratch/out
    blob stderr /scratch/err
    blob log /work/c.log
    if [ "$speed" = 0 ]; then
        # The one setting a speed-0 run leaves changed, and how it is put back.
        stty -F $DEV hupcl 2>/dev/null
        value after_hupcl "$(settings)"
    fi
    rm -f /scratch/lock_mode
    reset_port
}

# A speed that is not in the table: nothing may be opened.
bad_speed_case() {
    echo "@@case $1"
    take_marks
    sync_host begin
    mark $start
    nubo 2 "$2" 0 /work/c.log >/scratch/out 2>/scratch/err
    status=$?
    mark $end
    value lines_after "$(probe lines)"
    sync_host end
    value status $status
    blob stdout /scratch/out
    reset_port
}

# Terminal mode with keys typed through a pipe; the keyboard's end of input or Esc ends it.
#   term_case NAME KEYS-SCRIPT
term_case() {
    echo "@@case $1"
    value before "$(settings)"
    take_marks middle
    sync_host begin
    mark $start
    $2 | nubo 2 2400 0 TERM >/scratch/out 2>/scratch/err
    status=$?
    mark $end
    value lines_after "$(probe lines)"
    sync_host end
    value status $status
    value lines_mid "$(cat /scratch/mid 2>/dev/null)"
    value after "$(settings)"
    blob stdout /scratch/out
    rm -f /scratch/mid
    reset_port
}
keys_end_of_input() {
    sleep 1.2
    printf 'AT\r'
    sleep 0.6
    mark $middle
    probe lines >/scratch/mid
    printf '\003'
    sleep 0.3
    printf '\033[A'
    sleep 0.6
}
keys_escape() {
    sleep 1.2
    printf 'AT\r'
    sleep 0.6
    mark $middle
    probe lines >/scratch/mid
    printf '\033'
    # Had Esc not ended the program, this would reach the modem.
    sleep 1.5
    printf 'X'
}

# A signal while nubo waits before its first command.
signal_case() {
    echo "@@case $1"
    value before "$(settings)"
    take_marks middle
    sync_host begin
    mark $start
    nubo 2 57600 0 /work/c.log >/scratch/out 2>/scratch/err &
    pid=$!
    probe waitup
    sleep 0.3
    mark $middle
    value lines_mid "$(probe lines)"
    kill -"$2" $pid
    wait $pid
    status=$?
    mark $end
    value lines_after "$(probe lines)"
    sync_host end
    value status $status
    if [ -e $LOCK ]; then value lock_after present; else value lock_after absent; fi
    value after "$(settings)"
    reset_port
}

# Another program holds ttyS1 (the probe, holding it as MODE says, with DTR and RTS
# dropped); nubo is run against it.
#   claim_case NAME MODE LOCKFILE(yes/no) AS(root/user) [DEVICE]
claim_case() {
    echo "@@case $1"
    probe hold "$2" $DEV >/scratch/holder &
    holder=$!
    while ! grep -q ready /scratch/holder 2>/dev/null; do sleep 0.1; done
    [ "$3" = yes ] && printf '%10d\n' $holder >$LOCK
    value holder $holder
    take_marks
    sync_host begin
    mark $start
    if [ "$4" = user ]; then
        NUBO_COM2=${5:-$DEV} probe runas $USER_ID /bin/nubo 2 9600 0 /tmp/c.log \
            >/scratch/out 2>/scratch/err
    else
        NUBO_COM2=${5:-$DEV} nubo 2 9600 0 /work/c.log >/scratch/out 2>/scratch/err
    fi
    status=$?
    mark $end
    value lines_after "$(probe lines)"
    sync_host end
    value status $status
    if [ -e $LOCK ]; then value lock_after "$(cat $LOCK)"; else value lock_after absent; fi
    kill $holder
    wait $holder
    value holder_report "$(grep -v ready /scratch/holder)"
    blob stderr /scratch/err
    rm -f /tmp/c.log
    reset_port
}

# A dialer (as pppd does) holds the port open at its own speed, holds the lock file, and
# runs nubo at speed 0 from its hang-up script: nubo is its child.
hangup_case() {
    echo "@@case $1"
    stty -F $DEV 38400 clocal 2>/dev/null
    value before "$(settings)"
    take_marks
    sync_host begin
    mark $start
    DEV=$DEV LOCK=$LOCK END_MARK=$end sh -c '
        exec 4<>$DEV
        printf "%10d\n" $$ >$LOCK
        echo $$ >/scratch/dialer
        nubo 2 0 0 /work/c.log >/scratch/out 2>/scratch/err
        echo $? >/scratch/status
        probe lines >/scratch/lines_dialer
        cat $LOCK >/scratch/lock 2>/dev/null || echo absent >/scratch/lock
        probe mark $END_MARK
        echo "@@m $END_MARK" >&3
    '
    value lines_after "$(probe lines)"
    sync_host end
    value status "$(cat /scratch/status)"
    value dialer "$(cat /scratch/dialer)"
    value lines_dialer "$(cat /scratch/lines_dialer)"
    value lock_after "$(cat /scratch/lock)"
    value after "$(settings)"
    blob stdout /scratch/out
    blob stderr /scratch/err
    blob log /work/c.log
    reset_port
}

# A dialer holds ttyS1 as a dialer does (open at its own speed, flock, the exclusive mark,
# its lock file) and runs nubo at speed $2 from its hang-up script, a shell that is its child.
dialer_case() {
    echo "@@case $1"
    stty -F $DEV 38400 clocal 2>/dev/null
    take_marks
    sync_host begin
    mark $start
    probe dialer $DEV $LOCK /bin/sh -c "nubo 2 $2 0 /work/c.log >/scratch/out 2>/scratch/err" \
        >/scratch/dialer
    mark $end
    sync_host end
    value dialer "$(cat /scratch/dialer)"
    value status "$(sed -n 's/^status=\([0-9]*\).*/\1/p' /scratch/dialer)"
    if [ -e $LOCK ]; then value lock_after present; else value lock_after absent; fi
    blob stdout /scratch/out
    blob stderr /scratch/err
    blob log /work/c.log
    reset_port
}

# Another program keeps ttyS1 open with HUPCL on and takes no claim (a getty waiting for a
# call); nubo runs at speed 0 next to it.
holder_case() {
    echo "@@case $1"
    probe hold plain $DEV >/scratch/holder &
    holder=$!
    while ! grep -q ready /scratch/holder 2>/dev/null; do sleep 0.1; done
    value before "$(settings)"
    take_marks
    sync_host begin
    mark $start
    nubo 2 0 0 /work/c.log >/scratch/out 2>/scratch/err
    value status $?
    mark $end
    sync_host end
    value after "$(settings)"
    kill $holder
    wait $holder
    value holder_report "$(grep -v ready /scratch/holder)"
    blob stdout /scratch/out
    blob stderr /scratch/err
    blob log /work/c.log
    reset_port
}

# Terminal mode ends (Esc) while the modem is still sending a long answer, a byte at a time,
# and the settings put back have echo on: nothing may be echoed back to the modem. The rest
# of the answer waits on the host's side for the next open, so this case comes last.
echo_case() {
    echo "@@case $1"
    stty -F $DEV echo 2>/dev/null
    value before "$(settings)"
    take_marks
    sync_host begin
    mark $start
    (sleep 1.2; printf 'ATI9\r'; sleep 1.2; printf '\033'; sleep 0.3) |
        nubo 2 2400 0 TERM >/scratch/out 2>/scratch/err
    status=$?
    mark $end
    sync_host end
    value status $status
    value after "$(settings)"
    blob stdout /scratch/out
    blob stderr /scratch/err
    reset_port
}

# Sends $1 to the modem with ttyS1 raw and reads off whatever comes back until it has been
# quiet for half a second, so that nothing is echoed back to the modem.
modem_say() {
    (stty raw -echo min 0 time 5 && printf "$1" >&0 && cat >/dev/null) <>$DEV
    reset_port
}

# Terminal mode fed a burst of keys that ends at once: all of it must leave the line
# before DTR and RTS drop. The modem's echo is off for it, and the burst has no carriage
# return, so that nothing comes back while nubo ends.
burst_case() {
    echo "@@case $1"
    modem_say 'ATE0\r'
    take_marks
    sync_host begin
    mark $start
    (sleep 1.2; head -c 3000 /dev/zero | tr '\0' x) | nubo 2 2400 0 TERM >/dev/null 2>&1
    status=$?
    mark $end
    sync_host end
    value status $status
    # Ends the modem's command line of x and turns its echo back on.
    modem_say '\rATE1\r'
}

# Two nubo on ttyS1 at once, the second through a second device node of the same port.
second_node_case() {
    echo "@@case $1"
    mknod /dev/ttyS1b c 4 65
    chmod 666 /dev/ttyS1b
    take_marks
    sync_host begin
    mark $start
    nubo 2 9600 0 /work/c.log >/scratch/out 2>/scratch/err &
    first=$!
    probe waitup
    sleep 0.3
    NUBO_COM2=/dev/ttyS1b nubo 2 9600 0 /work/second.log >/scratch/out2 2>/scratch/err2
    value second_status $?
    value probe_open "$(probe runas $USER_ID /bin/probe tryopen $DEV)"
    wait $first
    value first_status $?
    mark $end
    value lines_after "$(probe lines)"
    sync_host end
    value second_log "$([ -e /work/second.log ] && echo present || echo absent)"
    blob log /work/c.log
    blob stderr2 /scratch/err2
    rm -f /dev/ttyS1b /work/second.log
    reset_port
}

# ttyS1 starts at 9600; the 9600 run starts from 2400, so that every run at a fixed speed
# has its settings put back visibly in the trace.
for speed in 300 600 1200 2400 4800 19200 38400 57600 115200 0; do
    log_case "log_$speed" $speed
done
log_case log_9600 9600 2400
log_case from_7e1_fixed 2400 cs7 parenb -parodd
log_case from_7e1_kept 0 cs7 parenb -parodd
log_case from_cstopb_fixed 2400 cstopb
log_case from_cstopb_kept 0 cstopb
log_case from_crtscts_fixed 2400 crtscts
log_case from_noclocal_fixed 2400 -clocal
log_case from_ixoff_fixed 2400 ixoff
log_case from_ixoff_kept 0 ixoff
log_case from_nohupcl_fixed 2400 -hupcl
log_case from_nohupcl_kept 0 -hupcl
bad_speed_case bad_speed_110 110
bad_speed_case bad_speed_9600x 9600x
term_case term_end_of_input keys_end_of_input
term_case term_escape keys_escape
burst_case term_burst
signal_case signal_TERM TERM
signal_case signal_HUP HUP
signal_case signal_INT INT
claim_case claim_lock_file plain yes root
mkdir -p /dev/serial/by-id
ln -s ../../ttyS1 /dev/serial/by-id/usb-Example_Modem-if00
claim_case claim_lock_by_id plain yes user /dev/serial/by-id/usb-Example_Modem-if00
STALE_LOCK=yes
log_case claim_stale_lock 9600
STALE_LOCK=
hangup_case claim_hangup_script
dialer_case claim_dialer_speed0 0
dialer_case claim_dialer_2400 2400
holder_case speed0_next_to_holder
claim_case claim_flock flock no root
claim_case claim_excl_user excl no user
claim_case claim_excl_root excl no root
second_node_case claim_second_node
# Last: the rest of the modem's long answer is still on its way to ttyS1.
echo_case restore_echo_modem_talking

echo "@@done"
sync
poweroff -f
