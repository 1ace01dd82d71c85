"""A module program's road through VelmoCli, in Python through ovauto: the
real OvSysInfo on the sample machine's registry, the application-server
double over loopback (with its call record), and VelmoCli started by ovauto
to serve the logon object."""

import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

import support

BIN_DIR = support.take_bin_dir()

import ovauto  # noqa: E402

SAMPLE_REG = os.path.join(support.TREE, "scripts", "sample", "machine.reg")
PUBLIC_KEY = os.path.join(support.TREE, "tests", "support", "appserver", "sample", "clave_publica.pem")
DOUBLE = os.path.join(BIN_DIR, "ovappserver-double")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program(name):
    return os.path.join(BIN_DIR, name)


class SampleMachine:
    """The sample machine of scripts/run in a state root of the test's own,
    its data server the double on `port`."""

    def __init__(self, root, port):
        self.root = root
        with open(SAMPLE_REG, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("@ROOT@", root.path).replace("@HOST@", socket.gethostname().split(".")[0])
        reg = root / "machine.reg"
        with open(reg, "w", encoding="utf-8") as f:
            f.write(text)
        self.check(support.run([program("ovreg"), "import", reg]))
        self.ovreg_add("HKLM\\Software\\Orvex\\Velmo\\1001\\Client", "DataPort", "REG_DWORD", str(port))
        self.ovreg_add("HKLM\\Software\\Orvex\\Velmo\\1001\\Client", "DataCompName", "REG_SZ", "127.0.0.1")
        system = root / "opt/Orvex/Velmo1001"
        os.makedirs(system, exist_ok=True)
        shutil.copy(PUBLIC_KEY, os.path.join(system, "ClaveServidor.pem"))
        # The published list names the platform's programs in the common
        # client folder, at the version the build stamps.
        common = root / "opt/Orvex/Cliente"
        os.makedirs(common, exist_ok=True)
        for name in ("VelmoCli", "VelmoUpdateAdministrator"):
            shutil.copy(program(name), os.path.join(common, name))
        data = root / "var/lib/Orvex"
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "Services.Ini"), "w") as f:
            f.write("[SysInfoService]\nPort=%d\nReattemptsSleep=0\n" % free_port())
        os.chmod(os.path.join(data, "Services.Ini"), 0o644)
        self.check(support.run([program("VelmoCli"), "/regserver"]))

    def ovreg_add(self, key, name, kind, value):
        self.check(support.run([program("ovreg"), "add", key, "/v", name, "/t", kind, "/d", value, "/f"]))

    @staticmethod
    def check(done):
        if done.returncode != 0:
            raise AssertionError(done.stderr or done.stdout)


class Running:
    """A program run in the background until stop()."""

    def __init__(self, argv, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        out, err = self.process.communicate(timeout=60)
        return out, err


def column(recordset, name):
    """The values of field `name` of every row."""
    at = [field.name for field in recordset.fields].index(name)
    return [row[at] for row in recordset.rows]


def end_programs_of(root, name):
    """Ends the processes of program `name` that run in the state root `root`
    (a program whose caller died keeps what that caller held)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != name:
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if ("ORVEX_ROOT=" + root.path).encode() not in f.read().split(b"\0"):
                    continue
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


def service_runs(root):
    try:
        with open(root / "run/orvex/OvSysInfo.state") as f:
            return f.read().startswith("running")
    except OSError:
        return False


class LogonRoadTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(DOUBLE):
            raise unittest.SkipTest("ovappserver-double no está construido")
        self.root = support.TempRoot()
        self.port = free_port()
        SampleMachine(self.root, self.port)
        env = dict(os.environ, NOTIFY_SOCKET="")
        env.pop("DISPLAY", None)
        os.environ.pop("DISPLAY", None)
        self.service = Running([program("OvSysInfo")], env)
        self.assertTrue(support.eventually(lambda: service_runs(self.root)), "OvSysInfo did not start")
        self.double = None
        self.start_double()

    def start_double(self):
        self.double = Running([DOUBLE, "--port", str(self.port), "--trace"])
        line = self.double.process.stdout.readline()
        self.assertIn("escuchando en", line)

    def tearDown(self):
        ovauto.close_connections()
        if not support.eventually(lambda: not self.velmocli_runs(), 10):
            end_programs_of(self.root, "VelmoCli")
        if self.double:
            self.double.stop()
        self.service.stop()
        self.root.close()

    def velmocli_runs(self):
        from ovauto import local
        lock = local.FileLock(local.server_files_for(program("VelmoCli")).instance_lock)
        try:
            return not lock.try_take()
        finally:
            lock.close()

    def calls(self):
        """The double's call record so far (stops it: its trace is complete)."""
        _, err = self.double.stop()
        self.double = None
        return [line.split(" ", 1)[1] for line in err.splitlines() if " " in line]

    def log_on(self, logon, user, password, company="01", module=10002, process=10157, key="1001", window=None):
        # A program gives its own window: its process id.
        window = os.getpid() if window is None else window
        return logon.LogServerUserEx(key, 0, user, password, company, "Contabilidad", window, module, process,
                                     ovauto.ByRef(""))

    def test_ana_logs_on_reads_menus_and_data_applies_runs_and_leaves(self):
        logon = ovauto.Dispatch("VelmoCli.LogOn")
        ok, err = self.log_on(logon, "ORVEX\\ANA", "ana2026")
        self.assertTrue(ok, err)
        self.assertEqual(logon.LogState, 0)
        self.assertEqual(logon.AppTitle, "Pólizas contables")
        session = logon.ActiveSession
        self.assertEqual(session.CompanyID, "01")
        descriptor = session.ClientDescriptor
        _, menus = session.GetMenuItems(descriptor, 10002, ovauto.ByRef(None))
        self.assertEqual(column(menus, "DescripcionMenu"), ["Pólizas contables", "Catálogo de cuentas"])
        self.assertTrue(session.ValidateAction(1157))
        self.assertFalse(session.ValidateAction(1262))

        request = ('<?xml version="1.0" encoding="ISO-8859-1"?>'
                   '<GetData LogicalComponentName="POLIZAS" CompressResult="S"/>')
        result, data = logon.GetData(request, ovauto.ByRef(None))
        self.assertIsNone(result)
        self.assertEqual(len(data.rows), 2)
        result, last = logon.Apply("POLIZAS", data, 0, ovauto.ByRef(-1))
        self.assertIsNone(result)
        result, _ = logon.Execute("POLIZAS\\CIERRE", "parametros", ovauto.ByRef(None))
        self.assertIsNone(result)
        del session
        logon.DropInterface()
        self.assertEqual(logon.LogState, 1)

        calls = self.calls()
        order = [c.split(".")[-1] for c in calls]
        expected = ["IsValidUser", "Login", "GetData", "Apply", "Execute", "LogOut"]
        positions = [order.index(name) for name in expected]
        self.assertEqual(positions, sorted(positions), calls)

    def test_each_error_road_says_why(self):
        cases = [
            ("usuario desconocido", dict(user="ORVEX\\NADIE", password="x")),
            ("contraseña errónea", dict(user="ORVEX\\ANA", password="otra")),
            ("sin nombre de usuario", dict(user="ORVEX\\", password="ana2026")),
            ("proceso negado", dict(user="ORVEX\\ANA", password="ana2026", module=10003, process=10262)),
            ("llave desconocida", dict(user="ORVEX\\ANA", password="ana2026", key="4321")),
        ]
        for what, case in cases:
            with self.subTest(what):
                logon = ovauto.Dispatch("VelmoCli.LogOn")
                ok, err = self.log_on(logon, **case)
                self.assertFalse(ok)
                self.assertIsNone(logon.ActiveUser)
                if what == "sin nombre de usuario":
                    self.assertEqual(err, "Falta ingresar nombre de usuario.")
                if what == "proceso negado":
                    self.assertEqual(logon.LogState, 14)
                ovauto.release(logon)

        # A second logon of the same object is refused without a server call.
        logon = ovauto.Dispatch("VelmoCli.LogOn")
        ok, err = self.log_on(logon, "ORVEX\\ANA", "ana2026")
        self.assertTrue(ok, err)
        ok, _ = self.log_on(logon, "ORVEX\\ANA", "ana2026")
        self.assertFalse(ok)

        # The server goes: a data request fails, and once the program says
        # so the state check finds no server.
        self.double.stop()
        self.double = None
        with self.assertRaises(ovauto.AutomationError):
            logon.GetData('<GetData LogicalComponentName="POLIZAS" CompressResult="S"/>', ovauto.ByRef(None))
        logon.NotifyConnectionError()
        self.assertFalse(logon.CheckState())
        logon.DropInterface()

    def test_module_programs_are_asked_to_quit_through_their_own_windows(self):
        # The program starts VelmoCli, which keeps the program's error output
        # open: that is no pipe of ours, so waiting for the program ends.
        module = subprocess.Popen([program("ovmodule"), "1001", "ORVEX\\ANA", "01", "10002", "10157", "Pólizas"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            module.stdin.write("ana2026\n")
            module.stdin.flush()
            self.assertEqual(module.stdout.readline().strip(), "Sesión iniciada con la ventana %d" % module.pid)

            # Nobody may name the module program's window but the program.
            logon = ovauto.Dispatch("VelmoCli.LogOn")
            ok, err = self.log_on(logon, "ORVEX\\ANA", "ana2026", window=module.pid)
            self.assertFalse(ok)
            self.assertEqual(err, "El identificador de ventana %d no es del programa que llama (proceso %d): un "
                                  "programa sólo puede dar el suyo, su número de proceso, o 0 (LgO017)"
                             % (module.pid, os.getpid()))
            self.assertFalse(logon.ValidateAppEx(module.pid, "Ajeno", 10002, 10157))
            ovauto.release(logon)

            logon = ovauto.Dispatch("VelmoCli.LogOn")
            window = ovauto.Window()  # this program's: its quit request arrives too
            ok, err = self.log_on(logon, "ORVEX\\ANA", "ana2026", window=window.handle)
            self.assertTrue(ok, err)
            key = logon.ActiveUser.KeyInfo
            self.assertEqual(key.LogOnCount, 2)
            key.CloseApps()
            self.assertTrue(window.wait_for_quit(30))
            window.close()
            module.wait(timeout=60)
            self.assertEqual(module.stdout.readline().strip(), "VelmoCli pidió cerrar el programa")
            self.assertEqual(module.returncode, 0)
            # The program left its logon on the way out.
            self.assertTrue(support.eventually(lambda: key.LogOnCount == 1))
            del key
            logon.DropInterface()
        finally:
            if module.poll() is None:
                module.kill()
                module.wait()
            module.stdin.close()
            module.stdout.close()


if __name__ == "__main__":
    unittest.main()
