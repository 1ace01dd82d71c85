"""ovauto: a client of the local automation channel, in plain Python.

    import ovauto
    logon = ovauto.Dispatch("VelmoCli.LogOn")
    result, errors = logon.SomeMethod("x", ovauto.ByRef(""))

See the README section "Python client (ovauto)" for the value mapping.
"""

from .errors import AutomationError, UnknownNameError, ProtocolError, RecordsetError
from .values import ByRef, Variant, Record, Array, NULL
from .values import (VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR,
                     VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_I1, VT_UI1, VT_UI2, VT_UI4,
                     VT_ARRAY)
from .client import (Dispatch, Proxy, release, invoke, get_property, set_property,
                     close_connections)
from .adtg import Recordset, Field, open_adtg, save_adtg
from .window import Window

__all__ = [name for name in dir() if not name.startswith("_")]
