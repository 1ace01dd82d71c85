"""Errors of ovauto: every failure of a call, a creation or a decoder."""

# Result codes, numbered as the platform numbers them (HRESULTs).
S_OK = 0
E_NOTIMPL = 0x80004001
E_FAIL = 0x80004005
E_UNEXPECTED = 0x8000FFFF
E_ACCESSDENIED = 0x80070005
DISP_E_MEMBERNOTFOUND = 0x80020003
DISP_E_UNKNOWNNAME = 0x80020006
DISP_E_EXCEPTION = 0x80020009
DISP_E_BADPARAMCOUNT = 0x8002000E
REGDB_E_CLASSNOTREG = 0x80040154
CO_E_SERVER_EXEC_FAILURE = 0x80080005
RPC_E_DISCONNECTED = 0x80010108


def _unsigned(code):
    return code & 0xFFFFFFFF


class AutomationError(Exception):
    """The error of an automation call: `code` (an unsigned HRESULT) and the
    server's text (`text`, also str(error))."""

    def __init__(self, code, text):
        super().__init__(text)
        self.code = _unsigned(code)
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return "AutomationError(0x%08X, %r)" % (self.code, self.text)


class UnknownNameError(AutomationError, AttributeError):
    """A member name the remote object does not have."""


class ProtocolError(AutomationError):
    """Bytes that break the block protocol: the connection is dropped."""

    def __init__(self, text="Invalid data packet"):
        super().__init__(E_FAIL, text)


class RecordsetError(ValueError):
    """A tablegram that cannot be read, or a recordset that cannot be written."""
