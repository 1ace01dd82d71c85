"""A program's window on the user's message bus, as VelmoCli addresses it.

A module program gives VelmoCli its window handle when it logs on: its
process id. VelmoCli asks that window to quit (an update must replace the
program's files, the user closes everything) with the bus message "WM_QUIT"
sent to the endpoint "app-<pid>" in the bus folder of the user's runtime
folder; the workstation notifications ("DRAVO_APP_NOTIFICATION") arrive
there too. The datagrams are those of the C++ side (platform/message_bus.h):
taken only from a sender of our own uid, and only when they decode strictly.
"""

import os
import socket
import stat
import struct
import time

from .errors import AutomationError, E_FAIL
from .local import ensure_runtime_dir

QUIT = "WM_QUIT"
NOTIFICATION = "DRAVO_APP_NOTIFICATION"

_HEADER = struct.Struct("<4sBBHQq")
_MAGIC = b"OVMB"
_MAX_NAME = 255


def encode(name, wparam=0, lparam=0):
    """The datagram of message `name` with its two parameters."""
    raw = name.encode("ascii")
    if not 0 < len(raw) <= _MAX_NAME or any(b < 0x20 or b > 0x7E for b in raw):
        raise ValueError("Nombre de mensaje del bus no válido")
    return _HEADER.pack(_MAGIC, 1, 0, len(raw), wparam, lparam) + raw


def decode(data):
    """(name, wparam, lparam), or None for anything but a whole datagram."""
    if len(data) < _HEADER.size:
        return None
    magic, version, reserved, length, wparam, lparam = _HEADER.unpack_from(data)
    name = data[_HEADER.size:]
    if magic != _MAGIC or version != 1 or reserved != 0 or not 0 < length <= _MAX_NAME or len(name) != length:
        return None
    if any(b < 0x20 or b > 0x7E for b in name):
        return None
    return name.decode("ascii"), wparam, lparam


def _bus_folder():
    """A descriptor of the bus folder, made private when missing; a folder
    that is not ours alone is refused, as the C++ side refuses it."""
    path = os.path.join(ensure_runtime_dir(), "bus")
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or st.st_mode & 0o077:
        os.close(fd)
        raise AutomationError(E_FAIL, "La carpeta del bus no es privada: " + path)
    return fd


class Window:
    """This program's window: the endpoint "app-<pid>" on the bus. `handle`
    is what to give VelmoCli at logon."""

    def __init__(self):
        self.handle = os.getpid()
        self._name = "app-%d" % self.handle
        self._folder = _bus_folder()
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        # Bound through the folder's descriptor, so a long root path and a
        # folder swapped after the check are both out of the way.
        at = "/proc/self/fd/%d/%s" % (self._folder, self._name)
        try:
            if stat.S_ISSOCK(os.stat(self._name, dir_fd=self._folder, follow_symlinks=False).st_mode):
                os.unlink(self._name, dir_fd=self._folder)  # left by an ended program of this pid
        except FileNotFoundError:
            pass
        self._socket.bind(at)
        self._quit = False

    def fileno(self):
        return self._socket.fileno()

    def receive(self, timeout=None):
        """The messages that arrive within `timeout` seconds (None: wait for
        one), as (name, wparam, lparam); others' and malformed datagrams are
        dropped."""
        self._socket.settimeout(timeout)
        got = []
        try:
            while True:
                data, ancillary, _, _ = self._socket.recvmsg(
                    _HEADER.size + _MAX_NAME + 1, socket.CMSG_SPACE(struct.calcsize("3i")))
                if _sender_uid(ancillary) == os.geteuid():
                    message = decode(data)
                    if message:
                        got.append(message)
                        if message[0].upper() == QUIT:
                            self._quit = True
                self._socket.settimeout(0)
        except (BlockingIOError, socket.timeout):
            pass
        return got

    def wait_for_quit(self, timeout):
        """True once VelmoCli asked this program to quit (now or earlier);
        False when `timeout` seconds pass first."""
        deadline = time.monotonic() + timeout
        while not self._quit:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.receive(left)
        return True

    def close(self):
        if self._socket.fileno() < 0:
            return
        try:
            os.unlink(self._name, dir_fd=self._folder)
        except OSError:
            pass
        self._socket.close()
        os.close(self._folder)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _sender_uid(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS and len(data) >= 12:
            _, uid, _ = struct.unpack_from("3i", data)
            return uid
    return None
