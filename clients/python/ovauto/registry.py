"""Where a class's server lives and where its socket is, by the same rules as
the C++ side (platform/registry, platform/automation/class_registry,
remoting/local_channel).

HKEY_CLASSES_ROOT is the user's "Software\\Classes" (R/var/lib/orvex/registry/
users/<login>.reg) merged over the machine's (R/var/lib/orvex/registry/
HKLM.reg), R being ORVEX_ROOT (default "/"). A hive is believed only when it
is a regular file, not a link, owned by root, this process's user or (for a
user's hive) that user, and writable by no one else. Names compare without
regard to case (ASCII and Latin-1, as the C++ side folds them).
"""

import errno
import os
import pwd
import stat

from .errors import AutomationError, E_FAIL

HEADER_5 = "Windows Registry Editor Version 5.00"
HEADER_4 = "REGEDIT4"
CLASSES = ("software", "classes")


def fold(text):
    """Upper case of ASCII and Latin-1 letters only."""
    out = []
    for c in text:
        o = ord(c)
        if 0x61 <= o <= 0x7A or (0xE0 <= o <= 0xFE and o != 0xF7):
            out.append(chr(o - 32))
        elif o == 0xFF:
            out.append("\u0178")
        else:
            out.append(c)
    return "".join(out)


def state_root():
    return os.environ.get("ORVEX_ROOT") or "/"


def below_root(relative):
    return os.path.join(state_root(), relative.lstrip("/"))


def machine_hive_path():
    return below_root("var/lib/orvex/registry/HKLM.reg")


def process_login():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def user_hive_path(login):
    if login in ("", ".", "..") or "/" in login or any(ord(c) < 0x20 for c in login):
        raise AutomationError(E_FAIL, "Nombre de usuario no válido para el Registro: " + login)
    return os.path.join(below_root("var/lib/orvex/registry/users"), login + ".reg")


class RegistryError(AutomationError):
    def __init__(self, text):
        super().__init__(E_FAIL, text)


# ------------------------------------------------------------------ parsing

def _fail(line, what):
    raise RegistryError("línea %d: %s" % (line, what))


def _decode_file(data):
    if data.startswith(b"\xff\xfe"):
        return data[2:].decode("utf-16-le", "replace")
    if data.startswith(b"\xfe\xff"):
        return data[2:].decode("utf-16-be", "replace")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        if data.startswith(HEADER_4.encode()):
            return data.decode("latin-1")
        return data.decode("utf-8", "surrogateescape")


def _quoted(text, pos, line):
    out = []
    pos += 1
    while pos < len(text):
        c = text[pos]
        if c == '"':
            return "".join(out), pos + 1
        if c == "\\":
            pos += 1
            if pos >= len(text) or text[pos] not in '\\"':
                _fail(line, "secuencia de escape no válida")
            c = text[pos]
        out.append(c)
        pos += 1
    _fail(line, "falta la comilla de cierre")


def _hex_number(text, digits):
    if not text or len(text) > digits or any(c not in "0123456789abcdefABCDEF" for c in text):
        return None
    return int(text, 16)


def _hex_bytes(text, line):
    if not text.strip():
        return b""
    out = bytearray()
    for item in text.split(","):
        b = _hex_number(item.strip(), 2)
        if b is None:
            _fail(line, "datos hexadecimales no válidos")
        out.append(b)
    return bytes(out)


def _bytes_text(data, legacy, line):
    if legacy:
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError:
            return data.decode("latin-1")
    if len(data) % 2:
        _fail(line, "texto UTF-16 de longitud impar")
    return data.decode("utf-16-le", "surrogatepass")


def _data(text, legacy, line):
    """(type, value) of the text after "=", or None for a deletion."""
    if text == "-":
        return None
    if text.startswith('"'):
        value, pos = _quoted(text, 0, line)
        if text[pos:].strip():
            _fail(line, "texto sobrante después del valor")
        return 1, value
    if text[:6].lower() == "dword:":
        n = _hex_number(text[6:].strip(), 8)
        if n is None:
            _fail(line, "valor DWORD no válido")
        return 4, n
    if text[:3].lower() == "hex":
        rest, kind = text[3:], 3
        if rest.startswith("("):
            close = rest.find(")")
            kind = _hex_number(rest[1:close], 8) if close > 0 else None
            if kind is None:
                _fail(line, "tipo hexadecimal no válido")
            rest = rest[close + 1:]
        if not rest.startswith(":"):
            _fail(line, "tipo hexadecimal no válido")
        data = _hex_bytes(rest[1:], line)
        if kind in (1, 2):
            value = _bytes_text(data, legacy, line)
            return kind, value[:-1] if value.endswith("\0") else value
        if kind == 4:
            if len(data) != 4:
                _fail(line, "un valor DWORD ocupa 4 bytes")
            return 4, int.from_bytes(data, "little")
        if kind == 11:
            if len(data) != 8:
                _fail(line, "un valor QWORD ocupa 8 bytes")
            return 11, int.from_bytes(data, "little")
        if kind == 7:
            value = _bytes_text(data, legacy, line)
            for _ in range(2):
                value = value[:-1] if value.endswith("\0") else value
            return 7, value.split("\0") if value else []
        return kind, data
    _fail(line, "valor no válido")


class Key:
    """One key in memory: values and subkeys by folded name."""

    __slots__ = ("values", "children")

    def __init__(self):
        self.values = {}    # folded name -> (type, value)
        self.children = {}  # folded name -> Key

    def find(self, parts):
        key = self
        for part in parts:
            key = key.children.get(fold(part))
            if key is None:
                return None
        return key

    def create(self, parts):
        key = self
        for part in parts:
            key = key.children.setdefault(fold(part), Key())
        return key


def _split_root(path, line):
    path = path.lstrip("\\")
    root, _, rest = path.partition("\\")
    names = {"HKEY_LOCAL_MACHINE": "HKLM", "HKLM": "HKLM", "HKEY_CURRENT_USER": "HKCU",
             "HKCU": "HKCU", "HKEY_CLASSES_ROOT": "HKCR", "HKCR": "HKCR"}
    found = names.get(root.upper())
    if found is None:
        _fail(line, "clave no válida: " + path)
    return found, [p for p in rest.split("\\") if p]


def parse_hive(data, root_name):
    """The tree of a .reg file whose keys all lie under `root_name`."""
    lines = [l[:-1] if l.endswith("\r") else l for l in _decode_file(data).split("\n")]
    index = 0
    while index < len(lines) and not lines[index].strip():
        index += 1
    header = lines[index].strip() if index < len(lines) else ""
    if header not in (HEADER_5, HEADER_4):
        _fail(index + 1 if index < len(lines) else 1, 'falta la cabecera "%s"' % HEADER_5)
    legacy = header == HEADER_4
    index += 1
    top, current = Key(), None
    while index < len(lines):
        line = index + 1
        text = lines[index].strip()
        index += 1
        if not text or text.startswith(";"):
            continue
        if text.startswith("["):
            if not text.endswith("]"):
                _fail(line, "clave no válida")
            path = text[1:-1]
            delete = path.startswith("-")
            root, parts = _split_root(path[1:] if delete else path, line)
            if root != root_name:
                _fail(line, "clave de otra raíz: " + path)
            if delete:
                if not parts:
                    _fail(line, "no se puede eliminar una clave raíz")
                parent = top.find(parts[:-1])
                if parent is not None:
                    parent.children.pop(fold(parts[-1]), None)
                current = None
            else:
                current = top.create(parts)
            continue
        if not (text.startswith('"') or text.startswith("@")):
            _fail(line, "línea no válida")
        if current is None:
            _fail(line, "valor fuera de una clave")
        if text.startswith("@"):
            name, pos = "", 1
        else:
            name, pos = _quoted(text, 0, line)
        while pos < len(text) and text[pos] in " \t":
            pos += 1
        if pos >= len(text) or text[pos] != "=":
            _fail(line, "falta el signo =")
        data_text = text[pos + 1:].lstrip()
        if data_text[:3].lower() == "hex":
            while data_text.endswith("\\"):
                if index >= len(lines):
                    _fail(line, "el valor termina en una línea de continuación")
                data_text = data_text[:-1] + lines[index].strip()
                index += 1
        value = _data(data_text, legacy, line)
        if value is None:
            current.values.pop(fold(name), None)
        else:
            current.values[fold(name)] = value
    return top


def _hive_owners(login):
    owners = {0, os.geteuid()}
    if login is not None:
        try:
            owners.add(pwd.getpwnam(login).pw_uid)
        except KeyError:
            pass
    return owners


def load_hive(path, root_name, login=None):
    """The hive's tree; None when there is no file. Judged on the open
    descriptor: a link, a file of someone else or one others may write is
    refused."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            return None
        if error.errno == errno.ELOOP:
            raise RegistryError("El archivo del Registro %s no se usa: es un enlace simbólico" % path)
        raise RegistryError("No se puede abrir el archivo del Registro %s: %s"
                            % (path, os.strerror(error.errno)))
    with os.fdopen(fd, "rb") as file:
        st = os.fstat(file.fileno())
        why = None
        if not stat.S_ISREG(st.st_mode):
            why = "no es un archivo regular"
        elif st.st_uid not in _hive_owners(login):
            why = "pertenece a otro usuario"
        elif st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            why = "otros usuarios pueden escribirlo"
        if why:
            raise RegistryError("El archivo del Registro %s no se usa: %s" % (path, why))
        data = file.read()
    try:
        return parse_hive(data, root_name)
    except RegistryError as error:
        raise RegistryError("El archivo del Registro %s está dañado: %s" % (path, error.text))


class ClassesRoot:
    """HKEY_CLASSES_ROOT: the user's classes first, then the machine's."""

    def __init__(self):
        login = process_login()
        self.keys = []
        for tree in (load_hive(user_hive_path(login), "HKCU", login),
                     load_hive(machine_hive_path(), "HKLM")):
            if tree is not None:
                classes = tree.find(CLASSES)
                if classes is not None:
                    self.keys.append(classes)

    def key_exists(self, path):
        parts = [p for p in path.split("\\") if p]
        return any(k.find(parts) is not None for k in self.keys)

    def read(self, path, name):
        parts = [p for p in path.split("\\") if p]
        for k in self.keys:
            key = k.find(parts)
            if key is not None and fold(name) in key.values:
                return key.values[fold(name)]
        return None


def is_braced_guid(text):
    shape = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
    if len(text) != len(shape):
        return False
    for c, s in zip(text, shape):
        if s == "X":
            if c not in "0123456789abcdefABCDEF":
                return False
        elif c != s:
            return False
    return True


def _text_of(value):
    if value is None or value[0] not in (1, 2):
        return None
    return value[1]


def find_server_class(name):
    """(prog_id, clsid, server_path) of a ProgID or braced CLSID, or None."""
    classes = ClassesRoot()
    prog_id = ""
    if name.startswith("{"):
        if not is_braced_guid(name):
            return None
        clsid = fold(name)
    else:
        if not name or "\\" in name:
            return None
        clsid = _text_of(classes.read(name + "\\CLSID", ""))
        if clsid is None or not is_braced_guid(clsid):
            return None
        prog_id, clsid = name, fold(clsid)
    key = "CLSID\\" + clsid
    if not classes.key_exists(key):
        return None
    if not prog_id:
        prog_id = _text_of(classes.read(key + "\\ProgID", "")) or ""
    server = _text_of(classes.read(key + "\\LocalServer32", "")) or ""
    return prog_id, clsid, server
