#!/bin/busybox sh
# /init of the Linux-host test's guest: the board program exports its USB
# device over USB/IP on the guest's own loopback, the guest's usbip tool
# attaches it to vhci-hcd, and the kernel's cdc-acm driver makes it
# /dev/ttyACM0, which qbxload uploads through. Every result is a line
# "E2E: ..." on the console; the host side reads and checks them.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /var/run /run

say() { echo "E2E: $*"; }
# Seconds since boot, with hundredths, from /proc/uptime.
now() { cut -d' ' -f1 /proc/uptime; }
# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
  n=0
  while [ "$n" -lt "$2" ]; do
    eval "$1" && return 0
    sleep 0.1
    n=$((n + 1))
  done
  return 1
}
finish() {
  say "dmesg begin"
  dmesg | grep -iE 'usb|acm|vhci' | sed 's/^/E2E-DMESG: /'
  say "dmesg end"
  # poweroff waits for an attached vhci port: detach whatever is left.
  for p in $(usbip port 2>/dev/null | sed -n 's/^Port \([0-9]*\):.*/\1/p'); do usbip detach -p "$p" >/dev/null 2>&1; done
  say "done"
  poweroff -f
}

for m in $(cat /lib/modules/load-order); do
  insmod "/lib/modules/$m" || say "insmod $m failed"
done
ip link set lo up || ifconfig lo 127.0.0.1 up
say "kernel $(uname -r) up at $(now)"

mkdir -p /tmp/drive
# With the DOS programs at hand the board runs them on its emulated CPU.
CPU=""
[ -f /dos/qbxboot_gp.exe ] && CPU="--cpu emulated --image /dos/qbxboot_gp.exe"
/bin/qbxboot_gp $CPU --drive /tmp/drive --request on --usbip 3240 --clock realtime >/tmp/board.log 2>&1 &
BOARD=$!

bus_ids() { grep -c 'usbip: bus id' /tmp/board.log; }
if ! wait_for '[ "$(bus_ids)" -ge 1 ]' 300; then
  say "board never exported its device"
  sed 's/^/E2E-BOARD: /' /tmp/board.log
  finish
fi
BUSID=$(sed -n 's/^usbip: bus id \(.*\)$/\1/p' /tmp/board.log | head -1)
say "bus id $BUSID"
usbip list -r 127.0.0.1 | sed 's/^/E2E-LIST: /'

attach() {
  t0=$(now)
  # Right after an unplug the board needs a moment to come back on the bus,
  # as a cable plugged in again does: a refused import is tried again.
  tries=0
  while :; do
    tries=$((tries + 1))
    usbip attach -r 127.0.0.1 -b "$BUSID"
    rc=$?
    [ "$rc" = 0 ] || [ "$tries" -ge 5 ] && break
    sleep 1
  done
  say "attach rc=$rc tries=$tries"
  if wait_for '[ -c /dev/ttyACM0 ]' 300; then
    say "ttyACM0 after attach: $t0 -> $(now)"
  else
    say "ttyACM0 never appeared"
  fi
}
attach

# Upload payloads: a few hundred kilobytes, and a user program.
dd if=/dev/urandom of=/tmp/put.bin bs=1024 count=300 2>/dev/null
# Large enough that the unplug one second in always falls inside its body.
dd if=/dev/urandom of=/tmp/big.bin bs=1024 count=4096 2>/dev/null
dd if=/dev/urandom of=/tmp/after.bin bs=1024 count=20 2>/dev/null
dd if=/dev/urandom of=/tmp/user.exe bs=1024 count=40 2>/dev/null
# The emulated CPU really starts the user program: a DOS program, then.
[ -f /dos/blink.exe ] && cp /dos/blink.exe /tmp/user.exe

qbxload --port /dev/ttyACM0 --keep-open version >/tmp/q1.log 2>&1
say "qbxload version rc=$?"
sed 's/^/E2E-Q1: /' /tmp/q1.log

# A second run after the first has closed the port: the put, timed.
t0=$(now)
qbxload --port /dev/ttyACM0 --keep-open put /tmp/put.bin >/tmp/q2.log 2>&1
rc=$?
t1=$(now)
say "qbxload put rc=$rc bytes=$(wc -c </tmp/put.bin) start=$t0 end=$t1"
sed 's/^/E2E-Q2: /' /tmp/q2.log
if cmp -s /tmp/put.bin /tmp/drive/put.bin; then say "put.bin stored intact"; else say "put.bin differs"; fi

# A plain program that opens the port again with the settings unchanged
# (no new line coding goes out, only DTR): a version query by hand.
stty -F /dev/ttyACM0 raw -echo
exec 3<>/dev/ttyACM0
printf '\377\004\000\000\000\021\000\002\354' >&3
timeout 3 head -c 42 <&3 >/tmp/plain.bin
exec 3<&-
if grep -q 'Tarnel 1.0' /tmp/plain.bin; then say "plain reopen answered"; else say "plain reopen got $(wc -c </tmp/plain.bin) bytes"; fi
# An unplug in the middle of a put.
qbxload --port /dev/ttyACM0 --keep-open put /tmp/big.bin >/tmp/q3.log 2>&1 &
Q3=$!
sleep 1
PORT=$(usbip port | sed -n 's/^Port \([0-9]*\):.*/\1/p' | head -1)
usbip detach -p "$PORT"
say "detach rc=$? port=$PORT"
wait $Q3
say "qbxload interrupted put rc=$?"
sed 's/^/E2E-Q3: /' /tmp/q3.log
if wait_for '[ "$(bus_ids)" -ge 2 ]' 300; then say "board exported its device again"; else say "board did not export again"; fi
wait_for '[ ! -e /dev/ttyACM0 ]' 100

# A new attach and upload, ending the session with the user program.
attach
qbxload --port /dev/ttyACM0 put /tmp/after.bin run /tmp/user.exe >/tmp/q4.log 2>&1
say "qbxload after reattach rc=$?"
sed 's/^/E2E-Q4: /' /tmp/q4.log
if cmp -s /tmp/after.bin /tmp/drive/after.bin; then say "after.bin stored intact"; else say "after.bin differs"; fi

wait_for '! kill -0 $BOARD 2>/dev/null' 100
wait $BOARD
say "board exit rc=$?"
sed 's/^/E2E-BOARD: /' /tmp/board.log
ls -l /tmp/drive | sed 's/^/E2E-DRIVE: /'
say "user.exe size=$(wc -c </tmp/user.exe)"
finish
