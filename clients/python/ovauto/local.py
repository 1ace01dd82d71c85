"""The runtime folder, a server program's files in it, the trust rule for
starting a program, and the start lock: the same rules as the C++ side
(remoting/local_channel, platform/program_trust)."""

import errno
import fcntl
import os
import pwd
import stat

from .errors import AutomationError, E_FAIL
from .registry import state_root

# Creators wait this long for another creator's start lock, and this long
# for a server they started to open its socket (seconds).
START_LOCK_DEADLINE = 40.0
SERVER_START_DEADLINE = 30.0
CREATE_DEADLINE = 60.0


class UnsafeRuntimeDir(AutomationError):
    def __init__(self, text):
        super().__init__(E_FAIL, text)


def user_runtime_dir():
    xdg = os.environ.get("XDG_RUNTIME_DIR", "")
    if state_root() == "/" and xdg:
        return os.path.join(xdg, "orvex")
    return os.path.join(state_root(), "run/user", str(os.getuid()), "orvex")


def _owner_name(uid):
    try:
        return "%s (%d)" % (pwd.getpwuid(uid).pw_name, uid)
    except KeyError:
        return str(uid)


def _check_upper_level(fd, level):
    st = os.fstat(fd)
    if st.st_uid not in (0, os.geteuid()):
        raise UnsafeRuntimeDir("Carpeta de ejecución no segura: %s (pertenece al usuario %s)"
                               % (level, _owner_name(st.st_uid)))
    others_write = st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    if others_write and not (st.st_uid == 0 and st.st_mode & stat.S_ISVTX):
        raise UnsafeRuntimeDir("Carpeta de ejecución no segura: %s "
                               "(otros usuarios pueden escribir en ella)" % level)


_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def ensure_runtime_dir():
    """The user's runtime folder, made level by level when missing (shared
    levels 0755, the user's and ours 0700), never through a link; raises
    UnsafeRuntimeDir as the C++ side does."""
    folder = os.path.normpath(user_runtime_dir())
    if not os.path.isabs(folder):
        raise UnsafeRuntimeDir("Carpeta de ejecución no válida: " + folder)
    try:
        return _make_runtime_dir(folder)
    except OSError as error:
        raise AutomationError(E_FAIL, "No se pudo preparar la carpeta de ejecución %s (%s)"
                              % (folder, os.strerror(error.errno or 0)))


def _make_runtime_dir(folder):
    levels = [part for part in folder.split("/") if part]
    level = "/"
    fd = os.open(level, _DIR_FLAGS)
    try:
        _check_upper_level(fd, level)
        for i, name in enumerate(levels):
            level = os.path.join(level, name)
            mode = 0o700 if i + 2 >= len(levels) else 0o755
            created = False
            try:
                os.mkdir(name, mode, dir_fd=fd)
                created = True
            except FileExistsError:
                pass
            child = os.open(name, _DIR_FLAGS, dir_fd=fd)
            os.close(fd)
            fd = child
            if created:
                os.fchmod(fd, mode)
            if i + 1 < len(levels):
                _check_upper_level(fd, level)
        st = os.fstat(fd)
        if st.st_uid != os.geteuid() or st.st_mode & 0o077:
            raise UnsafeRuntimeDir("Carpeta de ejecución no segura: " + folder)
    finally:
        os.close(fd)
    return folder


def path_digest(path):
    """FNV-1a of the program path's bytes, as 16 hexadecimal digits."""
    value = 1469598103934665603
    for byte in path.encode("utf-8", "surrogateescape"):
        value ^= byte
        value = (value * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % value


class ServerFiles:
    def __init__(self, socket, start_lock, instance_lock):
        self.socket, self.start_lock, self.instance_lock = socket, start_lock, instance_lock


def server_files_for(program_path):
    """The socket, start lock and instance lock of a server program (its path
    made absolute and resolved as far as it exists)."""
    program = os.path.realpath(os.path.abspath(program_path))
    stem = os.path.basename(program) + "-" + path_digest(program)
    folder = ensure_runtime_dir()
    return ServerFiles(*(os.path.join(folder, stem + ext) for ext in (".sock", ".lock", ".pid")))


# ------------------------------------------------------------------ trust

class ProgramTrust:
    def __init__(self, ok, resolved="", why=""):
        self.ok, self.resolved, self.why = ok, resolved, why

    def message(self, program):
        return "No se permite ejecutar el programa %s: %s" % (program, self.why)


def _judge_folder(folder, runner):
    try:
        st = os.lstat(folder)
    except OSError as error:
        return "no se puede examinar la carpeta %s (%s)" % (folder, os.strerror(error.errno))
    if not stat.S_ISDIR(st.st_mode):
        return folder + " no es una carpeta"
    if st.st_uid not in (0, runner):
        return "la carpeta %s pertenece al usuario %d" % (folder, st.st_uid)
    others_write = st.st_mode & (stat.S_IWGRP | stat.S_IWOTH)
    if others_write and not (st.st_uid == 0 and st.st_mode & stat.S_ISVTX):
        return "otros usuarios pueden escribir en la carpeta " + folder
    return ""


def check_program_to_run(program, runner):
    """Whether `program` may be started for the user `runner`: a regular
    executable of root or the runner that no one else can write, every folder
    up to "/" root's or the runner's and writable by no one else (a folder of
    root's with the sticky bit excepted). `resolved` is what to start."""
    if not os.path.isabs(program):
        return ProgramTrust(False, why="la ruta no es absoluta")
    try:
        real = os.path.realpath(program, strict=True)
    except OSError as error:
        return ProgramTrust(False, why="no existe o no se puede resolver (%s)"
                            % os.strerror(error.errno))
    folder = os.path.dirname(real)
    while True:
        why = _judge_folder(folder, runner)
        if why:
            return ProgramTrust(False, why=why)
        if folder == "/":
            break
        folder = os.path.dirname(folder)
    try:
        fd = os.open(real, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return ProgramTrust(False, why="no se puede abrir (%s)" % os.strerror(error.errno))
    try:
        st = os.fstat(fd)
    except OSError as error:
        return ProgramTrust(False, why="no se puede examinar (%s)" % os.strerror(error.errno))
    finally:
        os.close(fd)
    if not stat.S_ISREG(st.st_mode):
        return ProgramTrust(False, why="no es un archivo normal")
    if not st.st_mode & (stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH):
        return ProgramTrust(False, why="no es ejecutable")
    if st.st_uid not in (0, runner):
        return ProgramTrust(False, why="pertenece al usuario %d" % st.st_uid)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return ProgramTrust(False, why="otros usuarios pueden escribirlo")
    return ProgramTrust(True, resolved=real)


class FileLock:
    """An exclusive flock on a file (made 0600, never through a link)."""

    def __init__(self, path):
        try:
            self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
        except OSError as error:
            raise AutomationError(E_FAIL, "No se pudo abrir %s (%s)"
                                  % (path, os.strerror(error.errno or 0)))
        self.held = False

    def try_take(self):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.held = True
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise AutomationError(E_FAIL, "No se pudo bloquear el archivo (%s)"
                                      % os.strerror(error.errno))
        return self.held

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
            self.held = False
