"""What /proc tells about another process: its descriptors and which of them are velotrax's
(every TCP or UDP socket and every eventfd in the process under test, or in a child forked from
it, is velotrax's: the subject opens none of its own), threads and resident memory."""

import os


def sockets(table):
    """inode -> (local port, remote port, state) from /proc/net/tcp or udp."""
    found = {}
    try:
        with open(f"/proc/net/{table}") as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                found[inode] = (int(local.split(":")[1], 16), int(remote.split(":")[1], 16), state)
    except OSError:
        pass
    return found


class Names:
    """Names velotrax's descriptors by what they are, given the run's ports."""

    def __init__(self, server_ports, multicast_port):
        self.server_ports = server_ports  # port -> slot name
        self.multicast_port = multicast_port
        self.refresh()

    def refresh(self):
        self.tcp = sockets("tcp")
        self.udp = sockets("udp")

    def name(self, link):
        """What link (a readlink of /proc/PID/fd/N) is, when it is velotrax's; else None."""
        if link == "anon_inode:[eventfd]":
            return "a wake counter (eventfd)"
        if not link.startswith("socket:["):
            return None
        inode = link[8:-1]
        if inode in self.tcp:
            local, remote, state = self.tcp[inode]
            if local in self.server_ports:
                what = "listening socket" if state == "0A" else "connection"
                return f"Server {self.server_ports[local]}'s {what} (port {local})"
            if remote in self.server_ports:
                return f"a Client connection to Server {self.server_ports[remote]}"
            return f"a Client connection (port {remote})"
        if inode in self.udp:
            local = self.udp[inode][0]
            return "the Listener's socket" if local == self.multicast_port else "a Broadcaster socket"
        return None


def descriptors(pid):
    """fd number -> readlink text, for the descriptors of pid that exist now."""
    found = {}
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for name in names:
        try:
            found[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            pass
    return found


def link(pid, fd):
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
        return None


def status(pid):
    """Threads, resident kB and the process state letter, from /proc/PID/status."""
    values = {}
    try:
        with open(f"/proc/{pid}/status") as lines:
            for line in lines:
                key, _, value = line.partition(":")
                values[key] = value.strip()
    except OSError:
        return None
    return {"threads": int(values.get("Threads", 0)), "rss_kb": int(values.get("VmRSS", "0 kB").split()[0]),
            "state": values.get("State", "?")[:1]}


def holders(inodes, pids):
    """Which of pids hold a descriptor for one of inodes."""
    held = []
    for pid in pids:
        links = descriptors(pid).values()
        if any(link_ == f"socket:[{inode}]" for link_ in links for inode in inodes):
            held.append(pid)
    return held


def listening_inodes(port):
    return [inode for inode, (local, _, state) in sockets("tcp").items() if local == port and state == "0A"]


def listen_overflows():
    """The network namespace's count of handshakes a full listen backlog dropped or answered
    with SYN cookies (TcpExt in /proc/net/netstat)."""
    try:
        with open("/proc/net/netstat") as lines:
            rows = [line.split() for line in lines if line.startswith("TcpExt:")]
    except OSError:
        return 0
    if len(rows) < 2:
        return 0
    values = dict(zip(rows[0][1:], rows[1][1:]))
    return sum(int(values.get(name, 0)) for name in ("ListenOverflows", "ListenDrops", "SyncookiesSent", "TCPReqQFullDrop", "TCPReqQFullDoCookies"))


def eventfd_ids(pid, fds=None):
    """fd -> the kernel's id of each eventfd of pid (None where fdinfo has none: before Linux
    6.2), so that a child's own wake counters are told from copies of its parent's."""
    found = {}
    for fd, link_ in (fds if fds is not None else descriptors(pid)).items():
        if link_ != "anon_inode:[eventfd]":
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                ids = [line.split()[1] for line in info if line.startswith("eventfd-id:")]
        except OSError:
            continue
        found[fd] = ids[0] if ids else None
    return found
