"""ovauto against the real C++ test server (AutomationTestServer), registered
with "/regserver" in a state root of the test's own and started by ovauto
with "-EMBEDDING"."""

import gc
import os
import shutil
import subprocess
import unittest

import support

BIN_DIR = support.take_bin_dir()
SERVER = os.path.join(BIN_DIR, "fixtures", "AutomationTestServer")

import ovauto  # noqa: E402
from ovauto import local  # noqa: E402
from ovauto import errors as E  # noqa: E402

PROG_ID = "OrvexPrueba.Servidor"
SERVER_CLSID = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}"
CHILD_CLSID = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E12}"


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] == "Z"
    except OSError:
        return True


class ChannelTest(unittest.TestCase):
    def setUp(self):
        self.root = support.TempRoot()
        reg = support.run([SERVER, "/regserver"])
        self.assertEqual(reg.returncode, 0, reg.stderr)
        self.files = local.server_files_for(SERVER)

    def tearDown(self):
        ovauto.close_connections()
        self.assertTrue(support.eventually(self.server_ended), "the server did not end")
        self.root.close()

    def server_ended(self):
        lock = local.FileLock(self.files.instance_lock)
        try:
            return lock.try_take()
        finally:
            lock.close()

    def starts(self):
        try:
            with open(self.root / "started.txt") as f:
                return len(f.read().split())
        except FileNotFoundError:
            return 0

    def test_creates_by_progid_calls_and_the_last_release_ends_the_server(self):
        server = ovauto.Dispatch(PROG_ID)
        pid = server.ProcessId
        self.assertNotEqual(pid, os.getpid())
        self.assertEqual(self.starts(), 1)
        # In a session of its own, with nothing to read and nowhere to print.
        self.assertEqual(os.getsid(pid), pid)
        for fd in (0, 1):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")

        reply = ovauto.ByRef("")
        self.assertEqual(server.Echo("hola", reply), ("ECO hola", "eco: hola"))
        self.assertEqual(reply.value, "eco: hola")
        self.assertEqual(server.echo("sin caso", ovauto.ByRef()), ("ECO sin caso", "eco: sin caso"))

        # An object the server returns is a proxy; passed back, it arrives
        # there as the original.
        child = server.MakeChild()
        self.assertIsInstance(child, ovauto.Proxy)
        self.assertEqual(child.Name, "hijo")
        self.assertIs(server.IsMine(child), True)

        # By class identifier the same server serves.
        second = ovauto.Dispatch(SERVER_CLSID)
        self.assertEqual(second.ProcessId, pid)
        self.assertEqual(server.LiveObjects, 3)

        ovauto.release(second)
        with child:
            pass
        self.assertTrue(support.eventually(lambda proxy=server: proxy.LiveObjects == 1))
        del server, child, second
        gc.collect()
        self.assertTrue(support.eventually(self.server_ended))
        self.assertTrue(support.eventually(lambda: process_gone(pid)))
        self.assertFalse(os.path.exists(self.files.socket))

        # The next creation finds the old connection closed and starts it again.
        again = ovauto.Dispatch(PROG_ID)
        self.assertEqual(again.LiveObjects, 1)
        self.assertEqual(self.starts(), 2)

    def test_errors_carry_their_code_and_the_servers_text(self):
        server = ovauto.Dispatch(PROG_ID)
        cases = [
            ("Fail", (), E.E_UNEXPECTED, "Fallo provocado por la prueba (TST001)"),
            ("Create", ("OrvexPrueba.Nada",), E.REGDB_E_CLASSNOTREG,
             "Clase no registrada: OrvexPrueba.Nada"),
            ("Echo", (), E.DISP_E_BADPARAMCOUNT, "Error 8002000E en la llamada al objeto remoto"),
            ("NoExiste", (), E.DISP_E_UNKNOWNNAME, "Nombre desconocido: NoExiste"),
            ("CallBack", (object(), "x"), E.E_FAIL,
             "Esta conexión no admite pasar objetos locales (object)"),
        ]
        for member, args, code, text in cases:
            with self.subTest(member):
                with self.assertRaises(ovauto.AutomationError) as caught:
                    ovauto.invoke(server, member, *args)
                self.assertEqual((hex(caught.exception.code), caught.exception.text),
                                 (hex(code), text))
        with self.assertRaises(AttributeError):
            server.NoExiste
        # The connection serves on after every error.
        self.assertEqual(server.LiveObjects, 1)

    def test_classes_the_server_may_not_create_are_refused(self):
        for name in ("OrvexPrueba.Nada", "OrvexPrueba.Hijo", "{00000000-0000-0000-0000-000000000000}"):
            with self.subTest(name):
                with self.assertRaises(ovauto.AutomationError) as caught:
                    ovauto.Dispatch(name)
                self.assertEqual((caught.exception.code, caught.exception.text),
                                 (E.REGDB_E_CLASSNOTREG, "Clase no registrada: " + name))
        self.assertEqual(self.starts(), 0)
        # Asked of the server by its class identifier, the hidden class stays refused.
        from ovauto import client
        with self.assertRaises(ovauto.AutomationError) as caught:
            client.create_from_server(SERVER, CHILD_CLSID)
        self.assertEqual((caught.exception.code, caught.exception.text),
                         (E.E_FAIL, "Object not available: " + CHILD_CLSID))

    def test_two_creators_at_once_start_the_server_once(self):
        script = ("import sys; sys.path.insert(0, %r); import ovauto; "
                  "s = ovauto.Dispatch(%r); print(s.ProcessId, flush=True); sys.stdin.read()"
                  % (os.path.join(support.TREE, "clients", "python"), PROG_ID))
        creators = [subprocess.Popen(["/usr/bin/python3", "-c", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True) for _ in range(2)]
        try:
            pids = [c.stdout.readline().strip() for c in creators]
        finally:
            for c in creators:
                c.stdin.close()
                c.wait(60)
        self.assertRegex(pids[0], r"^\d+$")
        self.assertEqual(pids[0], pids[1])
        self.assertEqual(self.starts(), 1)

    def test_a_taken_start_lock_gives_up_at_its_deadline(self):
        lock = local.FileLock(self.files.start_lock)
        self.assertTrue(lock.try_take())
        saved = local.START_LOCK_DEADLINE
        local.START_LOCK_DEADLINE = 0.3
        try:
            with self.assertRaises(ovauto.AutomationError) as caught:
                ovauto.Dispatch(PROG_ID)
        finally:
            local.START_LOCK_DEADLINE = saved
            lock.close()
        self.assertEqual(caught.exception.code, E.CO_E_SERVER_EXEC_FAILURE)
        self.assertEqual(caught.exception.text,
                         "Tiempo de espera agotado esperando el bloqueo de arranque del servidor "
                         "de automatización %s (%s)" % (SERVER, self.files.start_lock))
        self.assertEqual(self.starts(), 0)


class UntrustedServerTest(unittest.TestCase):
    def setUp(self):
        self.root = support.TempRoot()

    def tearDown(self):
        ovauto.close_connections()
        self.root.close()

    def test_a_server_file_others_can_replace_is_never_started(self):
        cases = [
            ("file writable by others", "bin", 0o700, 0o777, "otros usuarios pueden escribirlo"),
            ("folder writable by others", "abierta", 0o777, 0o755,
             "otros usuarios pueden escribir en la carpeta {folder}"),
        ]
        for name, folder_name, folder_mode, file_mode, why in cases:
            with self.subTest(name):
                folder = self.root / folder_name
                os.makedirs(folder, exist_ok=True)
                copy = os.path.join(folder, "AutomationTestServer")
                shutil.copy(SERVER, copy)
                reg = support.run([copy, "/regserver"])
                self.assertEqual(reg.returncode, 0, reg.stderr)
                os.chmod(copy, file_mode)
                os.chmod(folder, folder_mode)
                with self.assertRaises(ovauto.AutomationError) as caught:
                    ovauto.Dispatch(PROG_ID)
                self.assertEqual(caught.exception.code, E.E_ACCESSDENIED)
                self.assertEqual(caught.exception.text, "No se permite ejecutar el programa %s: %s"
                                 % (copy, why.format(folder=folder)))
                self.assertFalse(os.path.exists(self.root / "started.txt"))
                os.chmod(folder, 0o700)


if __name__ == "__main__":
    if not os.path.exists(SERVER):
        print("Se omite: falta el servidor de prueba " + SERVER)
        raise SystemExit(77)
    unittest.main()
