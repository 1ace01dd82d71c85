"""Connections to local automation servers and the proxies of their objects.

One connection per server program and process, shared by every thread (a
lock serialises the calls). While a call waits for its reply, requests of
the server are answered at once: this client hands out no objects of its
own, so they get the error "Esta conexión no atiende peticiones del otro
extremo (acción %d)" and releases are ignored.
"""

import atexit
import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time

from . import local
from . import values as V
from . import wire
from .errors import (AutomationError, UnknownNameError, ProtocolError, E_FAIL, E_ACCESSDENIED,
                     DISP_E_EXCEPTION, DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT,
                     DISP_E_UNKNOWNNAME, REGDB_E_CLASSNOTREG, CO_E_SERVER_EXEC_FAILURE,
                     RPC_E_DISCONNECTED)
from .registry import find_server_class

DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT = 1, 2, 4
DISPID_PROPERTYPUT = -3
# Once a block has begun, the rest of it must come within this time (seconds).
BLOCK_DEADLINE = 30.0
# How long an ordinary call waits for its reply; None: without limit.
REPLY_TIMEOUT = None
_STEP = 0.02


class _Closed(Exception):
    """The connection ended: the caller decides what that means."""


def _signed(code):
    return code - (1 << 32) if code & 0x80000000 else code


class Connection:
    def __init__(self, sock, program, started=None):
        self.sock = sock
        self.program = program
        self.started = started  # the Popen of a server this process started
        self.lock = threading.Lock()
        self.open = True
        self.pending_releases = []
        self.hooks = _Hooks(self)

    # ---- blocks

    def _send(self, signature, payload):
        try:
            self.sock.sendall(wire.frame(signature, payload))
        except OSError:
            self._drop()
            raise _Closed()

    def _recv_exact(self, count, deadline):
        data = bytearray()
        while len(data) < count:
            wait = None if deadline is None else max(0, int((deadline - time.monotonic()) * 1000))
            poller = select.poll()
            poller.register(self.sock, select.POLLIN)
            if not poller.poll(wait):
                if data or deadline is None:
                    raise ProtocolError("Tiempo de espera agotado leyendo del socket")
                return None
            try:
                chunk = self.sock.recv(min(count - len(data), 256 * 1024))
            except OSError:
                chunk = b""
            if not chunk:
                self._drop()
                raise _Closed()
            data += chunk
            deadline = time.monotonic() + BLOCK_DEADLINE
        return bytes(data)

    def _read_block(self, deadline):
        header = self._recv_exact(wire.HEADER_SIZE, deadline)
        if header is None:
            return None
        try:
            signature, length = wire.parse_header(header)
        except ProtocolError:
            self._drop()
            raise
        payload = self._recv_exact(length, time.monotonic() + BLOCK_DEADLINE) if length else b""
        return signature, payload

    def _answer_request(self, signature, payload):
        action = signature & 0xFF
        if action == wire.ACTION_FREE:
            return
        writer = wire.Writer()
        writer.value("Esta conexión no atiende peticiones del otro extremo (acción %d)" % action)
        self._send(wire.REPLY | wire.ACTION_ERROR, writer.out)

    def exchange(self, action, payload, timeout=REPLY_TIMEOUT):
        """Sends a request and returns its reply's Reader. Raises _Closed when
        the connection is gone, AutomationError for an error reply."""
        with self.lock:
            try:
                return self._exchange_locked(action, payload, timeout)
            finally:
                # Releases that finalisers queued meanwhile go now, not at the next call.
                self._flush_releases()

    def _exchange_locked(self, action, payload, timeout):
        if not self.open:
            raise _Closed()
        self._flush_releases()
        self._send(wire.REQUEST | action, payload)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                block = self._read_block(deadline)
            except ProtocolError:
                self._drop()
                raise
            if block is None:
                self._drop()
                raise AutomationError(E_FAIL, "Expected return value not received")
            signature, body = block
            if signature & wire.REPLY == wire.REPLY:
                reply_action = signature & 0xFF
                reader = wire.Reader(body, self.hooks)
                if reply_action == wire.ACTION_ERROR:
                    message = reader.value()
                    if not isinstance(message.value, str):
                        raise ProtocolError()
                    raise AutomationError(E_FAIL, message.value)
                if reply_action != action:
                    self._drop()
                    raise ProtocolError()
                return reader
            self._answer_request(signature, body)

    # ---- releases

    def release(self, index):
        """Sends a release of the peer's object `index` without waiting; from a
        finaliser that runs inside a call it waits for the call to end."""
        if not self.open:
            return
        self.pending_releases.append(index)
        if self.lock.acquire(blocking=False):
            try:
                self._flush_releases()
            finally:
                self.lock.release()

    def _flush_releases(self):
        while self.pending_releases and self.open:
            index = self.pending_releases.pop(0)
            writer = wire.Writer()
            writer.value(index)
            try:
                self._send(wire.REQUEST | wire.ACTION_FREE, writer.out)
            except _Closed:
                return

    def _drop(self):
        if self.open:
            self.open = False
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def close(self):
        with self.lock:
            self._flush_releases()
            self._drop()


class _Hooks(wire.ObjectHooks):
    def __init__(self, connection):
        self.connection = connection

    def write_object(self, obj):
        if isinstance(obj, Proxy):
            state = object.__getattribute__(obj, "_state")
            if state.connection is self.connection and self.connection.open:
                return wire.OWN_OBJECT_FLAG | V.VT_DISPATCH, state.index
        return super().write_object(obj)

    def make_proxy(self, index):
        return Proxy(_ProxyState(self.connection, index))


# ------------------------------------------------------------------ proxies

class _ProxyState:
    def __init__(self, connection, index):
        self.connection = connection
        self.index = index
        self.ids = {}        # folded name -> dispatch ID
        self.methods = set()  # names known to be methods
        self.released = False

    def release(self):
        if not self.released:
            self.released = True
            self.connection.release(self.index)

    def live(self):
        if self.released or not self.connection.open:
            raise AutomationError(RPC_E_DISCONNECTED,
                                  "El objeto remoto ya no está disponible: se perdió la conexión "
                                  "(objeto %d)" % self.index)
        return self.connection

    def request(self, action, writer):
        try:
            return self.live().exchange(action, writer.out)
        except _Closed:
            self.live()
            raise AutomationError(RPC_E_DISCONNECTED, "Error reading from socket")

    def dispid(self, name):
        key = name.upper()
        if key not in self.ids:
            writer = wire.Writer()
            writer.value(self.index)
            writer.value(name)
            reader = self.request(wire.ACTION_GET_IDS, writer)
            hr = _read_int(reader) & 0xFFFFFFFF
            if hr == DISP_E_UNKNOWNNAME:
                raise UnknownNameError(hr, "Nombre desconocido: " + name)
            if hr != 0:
                raise _failure(hr)
            self.ids[key] = _read_int(reader)
        return self.ids[key]

    def invoke(self, name, flags, args):
        dispid = self.dispid(name)
        writer = wire.Writer(self.connection.hooks)
        put = bool(flags & (DISPATCH_PROPERTYPUT | 8))
        for number in (self.index, dispid, flags):
            writer.value(number)
        writer.value(True)
        writer.value(len(args))
        writer.value(1 if put else 0)
        if put:
            writer.value(DISPID_PROPERTYPUT)
        for arg in reversed(args):
            writer.value(arg)
        reader = self.request(wire.ACTION_INVOKE, writer)
        hr = _read_int(reader) & 0xFFFFFFFF
        error = None
        if hr == DISP_E_EXCEPTION:
            code = _read_int(reader)
            text = reader.value()
            if not isinstance(text.value, str):
                raise ProtocolError()
            error = AutomationError(code if code < 0 else DISP_E_EXCEPTION, text.value)
        for arg in reversed(args):
            if isinstance(arg, V.ByRef):
                item = reader.value()
                if not item.by_ref:
                    raise ProtocolError()
                arg.value = item.value
        result = reader.value()
        if result.by_ref:
            raise ProtocolError()
        if error is not None:
            raise error
        if hr != 0:
            raise _failure(hr)
        return result.value


def _read_int(reader):
    item = reader.value()
    if item.by_ref or item.type != V.VT_I4:
        raise ProtocolError()
    return item.value


def _failure(hr):
    return AutomationError(hr, "Error %08X en la llamada al objeto remoto" % hr)


class _Method:
    """A remote method, bound to its object: call it with the arguments."""

    def __init__(self, state, name):
        self._state, self._name = state, name

    def __call__(self, *args):
        return _call(self._state, self._name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args)

    def __repr__(self):
        return "<método remoto %s>" % self._name


def _call(state, name, flags, args):
    result = state.invoke(name, flags, list(args))
    outs = [a.value for a in args if isinstance(a, V.ByRef)]
    return (result, *outs) if outs else result


class Proxy:
    """An object of a server. Attributes are its properties (read and
    written by name), its methods are called as Python methods. Released
    when garbage-collected, at the end of a `with` block, or by release()."""

    __slots__ = ("_state", "__weakref__")

    def __init__(self, state):
        object.__setattr__(self, "_state", state)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        state = object.__getattribute__(self, "_state")
        if name.upper() in state.methods:
            return _Method(state, name)
        try:
            return state.invoke(name, DISPATCH_PROPERTYGET, [])
        except UnknownNameError:
            raise
        except AutomationError as error:
            if error.code not in (DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT):
                raise
        state.methods.add(name.upper())
        return _Method(state, name)

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_state").invoke(name, DISPATCH_PROPERTYPUT, [value])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        release(self)
        return False

    def __del__(self):
        try:
            object.__getattribute__(self, "_state").release()
        except Exception:
            pass

    def __repr__(self):
        state = object.__getattribute__(self, "_state")
        return "<objeto remoto %d de %s>" % (state.index, state.connection.program)


def release(proxy):
    """Releases the remote object now; the proxy is unusable afterwards."""
    object.__getattribute__(proxy, "_state").release()


def invoke(proxy, name, *args):
    """Calls method `name` (for a name a Python attribute cannot take)."""
    return _call(object.__getattribute__(proxy, "_state"), name, DISPATCH_METHOD, args)


def get_property(proxy, name, *args):
    return _call(object.__getattribute__(proxy, "_state"), name, DISPATCH_PROPERTYGET, args)


def set_property(proxy, name, value, *args):
    object.__getattribute__(proxy, "_state").invoke(name, DISPATCH_PROPERTYPUT, [*args, value])


# ------------------------------------------------------------------ creation

_connections = {}
_connections_lock = threading.Lock()


def _exec_failure(text):
    return AutomationError(CO_E_SERVER_EXEC_FAILURE, text)


def _no_answer(program):
    return _exec_failure("El servidor de automatización no respondió: " + program)


def connect_local(path):
    """A connected socket, or None when nobody listens; "Acceso denegado" when
    the listener runs under another uid."""
    if len(os.fsencode(path)) >= 108:
        raise AutomationError(E_FAIL, "Ruta de socket demasiado larga: " + path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError:
        sock.close()
        return None
    try:
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, _ = struct.unpack("3i", creds)
    except OSError as error:
        sock.close()
        raise AutomationError(E_FAIL, "No se pudo identificar al otro extremo del canal local (%s)"
                              % os.strerror(error.errno or 0))
    if uid != os.geteuid():
        sock.close()
        raise AutomationError(E_ACCESSDENIED, "Acceso denegado")
    return sock


def _wait(ready, deadline):
    while True:
        if ready():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(_STEP)


def _start_server(program):
    try:
        process = subprocess.Popen([program, "-EMBEDDING"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, start_new_session=True,
                                   close_fds=True, shell=False)
    except OSError as error:
        raise _exec_failure("No se pudo iniciar el servidor de automatización %s (%s)"
                            % (program, os.strerror(error.errno or 0)))
    threading.Thread(target=process.wait, daemon=True).start()
    return process


def _end_group(process):
    if process is not None and process.returncode is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass


def _connect_or_start(program):
    files = local.server_files_for(program)
    sock = connect_local(files.socket)
    if sock is not None:
        return Connection(sock, program)
    lock = local.FileLock(files.start_lock)
    try:
        if not _wait(lock.try_take, time.monotonic() + local.START_LOCK_DEADLINE):
            raise _exec_failure("Tiempo de espera agotado esperando el bloqueo de arranque del "
                                "servidor de automatización %s (%s)" % (program, files.start_lock))
        sock = connect_local(files.socket)
        if sock is not None:
            return Connection(sock, program)
        trust = local.check_program_to_run(program, os.geteuid())
        if not trust.ok:
            raise AutomationError(E_ACCESSDENIED, trust.message(program))
        process = _start_server(trust.resolved)
        found = []

        def ready():
            sock = connect_local(files.socket)
            if sock is not None:
                found.append(sock)
                return True
            return process.poll() is not None

        _wait(ready, time.monotonic() + local.SERVER_START_DEADLINE)
        if found:
            return Connection(found[0], program, process)
        if process.poll() is not None:
            raise _exec_failure("El servidor de automatización terminó sin atender: " + program)
        _end_group(process)
        raise _no_answer(program)
    finally:
        lock.close()


def _connection_for(program):
    with _connections_lock:
        connection = _connections.get(program)
        if connection is None or not connection.open:
            connection = _connections[program] = _connect_or_start(program)
        return connection


def create_from_server(program, name):
    """Creates `name` (a ProgID or braced CLSID) from the server program
    `program`, starting it when needed."""
    for attempt in range(2):
        connection = _connection_for(program)
        writer = wire.Writer()
        writer.value(name)
        try:
            reader = connection.exchange(wire.ACTION_CREATE, writer.out, local.CREATE_DEADLINE)
        except _Closed:
            # A server that was ending as we connected: the second try starts one.
            if attempt:
                raise AutomationError(RPC_E_DISCONNECTED, "Error reading from socket")
            continue
        except AutomationError as error:
            if not connection.open:
                _end_group(connection.started)
                raise _no_answer(program)
            raise AutomationError(E_FAIL, error.text)
        item = reader.value()
        if item.by_ref or not isinstance(item.value, Proxy):
            raise ProtocolError()
        return item.value


def Dispatch(name):
    """The object of class `name` (a ProgID or a braced CLSID) from the
    server program that HKEY_CLASSES_ROOT names, started with "-EMBEDDING"
    when it is not running."""
    found = find_server_class(name)
    if found is None or not found[2]:
        raise AutomationError(REGDB_E_CLASSNOTREG, "Clase no registrada: " + name)
    return create_from_server(found[2], found[1])


def close_connections():
    """Closes every connection; the servers release what they held for us."""
    with _connections_lock:
        for connection in _connections.values():
            connection.close()
        _connections.clear()


atexit.register(close_connections)
