"""Finding a class's server in the text hives, and the files of a server
program in the runtime folder, by the C++ side's rules."""

import os
import unittest

import support

from ovauto import registry, local  # noqa: E402
import ovauto  # noqa: E402

CLSID = "{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}"


def hive(root_name, body):
    return "Windows Registry Editor Version 5.00\r\n\r\n" + body.replace("ROOT", root_name)


CLASS = r"""[ROOT\Software\Classes\Prueba.Clase]
@="Prueba"

[ROOT\Software\Classes\Prueba.Clase\CLSID]
@="{6e1f0c2a-5b7d-4e8a-9c31-2f4a7b9d0e11}"

[ROOT\Software\Classes\CLSID\{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}]
"Sockets"="1"

[ROOT\Software\Classes\CLSID\{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}\ProgID]
@="Prueba.Clase"

[ROOT\Software\Classes\CLSID\{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}\LocalServer32]
@="SERVER"
"""


class ClassesRootTest(unittest.TestCase):
    def setUp(self):
        self.root = support.TempRoot()
        self.machine = self.root / "var/lib/orvex/registry/HKLM.reg"
        self.user = self.root / ("var/lib/orvex/registry/users/%s.reg" % registry.process_login())
        os.makedirs(os.path.dirname(self.user))

    def tearDown(self):
        self.root.close()

    def write(self, path, text, mode=0o600):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def test_the_users_classes_win_over_the_machines(self):
        self.write(self.machine, hive("HKEY_LOCAL_MACHINE", CLASS.replace("SERVER", "/opt/maquina")))
        self.assertEqual(registry.find_server_class("prueba.CLASE"),
                         ("prueba.CLASE", CLSID, "/opt/maquina"))
        self.assertEqual(registry.find_server_class(CLSID.lower()),
                         ("Prueba.Clase", CLSID, "/opt/maquina"))
        user_server = r"""[HKEY_CURRENT_USER\Software\Classes\CLSID\{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}\LocalServer32]
@="/home/yo/servidor"
"""
        self.write(self.user, hive("HKEY_CURRENT_USER", user_server))
        self.assertEqual(registry.find_server_class("Prueba.Clase")[2], "/home/yo/servidor")
        for name in ("Prueba.Otra", "..\\x", "", "{no}", "{00000000-0000-0000-0000-000000000000}"):
            with self.subTest(name):
                self.assertIsNone(registry.find_server_class(name))

    def test_a_hive_others_may_write_or_a_link_is_not_believed(self):
        self.write(self.machine, hive("HKEY_LOCAL_MACHINE", CLASS.replace("SERVER", "/opt/x")), 0o666)
        with self.assertRaises(ovauto.AutomationError) as caught:
            registry.find_server_class("Prueba.Clase")
        self.assertEqual(caught.exception.text, "El archivo del Registro %s no se usa: "
                         "otros usuarios pueden escribirlo" % self.machine)
        os.chmod(self.machine, 0o644)
        os.symlink(self.machine, self.user)
        with self.assertRaises(ovauto.AutomationError) as caught:
            registry.find_server_class("Prueba.Clase")
        self.assertEqual(caught.exception.text, "El archivo del Registro %s no se usa: "
                         "es un enlace simbólico" % self.user)

    def test_a_damaged_hive_names_its_line(self):
        self.write(self.machine, hive("HKEY_LOCAL_MACHINE", "[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:xyz\n"))
        with self.assertRaises(ovauto.AutomationError) as caught:
            registry.find_server_class("Prueba.Clase")
        self.assertEqual(caught.exception.text, "El archivo del Registro %s está dañado: "
                         "línea 4: valor DWORD no válido" % self.machine)

    def test_hex_values_and_deletions_read_as_regedit_writes_them(self):
        text = hive("HKEY_LOCAL_MACHINE", CLASS.replace("SERVER", "/opt/x")) + r"""
[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{6E1F0C2A-5B7D-4E8A-9C31-2F4A7B9D0E11}\LocalServer32]
@=hex(2):2f,00,6f,00,70,00,74,00,2f,00,\
  79,00,00,00

[-HKEY_LOCAL_MACHINE\Software\Classes\Prueba.Clase]
"""
        self.write(self.machine, text)
        self.assertIsNone(registry.find_server_class("Prueba.Clase"))
        self.assertEqual(registry.find_server_class(CLSID)[2], "/opt/y")


class RuntimeFilesTest(unittest.TestCase):
    def setUp(self):
        self.root = support.TempRoot()

    def tearDown(self):
        self.root.close()

    def test_files_are_named_after_the_program_and_a_digest_of_its_path(self):
        files = local.server_files_for("/opt/orvex/../orvex/VelmoCli")
        folder = self.root / ("run/user/%d/orvex" % os.getuid())
        # The digest is the C++ side's (channel_test meets the real server's
        # socket by it); here: of the normalised path, 16 hexadecimal digits.
        digest = local.path_digest("/opt/orvex/VelmoCli")
        self.assertRegex(digest, "^[0-9a-f]{16}$")
        self.assertEqual(files.socket, os.path.join(folder, "VelmoCli-%s.sock" % digest))
        self.assertEqual(files.start_lock, os.path.join(folder, "VelmoCli-%s.lock" % digest))
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

    def test_a_runtime_folder_of_another_mode_is_refused(self):
        folder = local.ensure_runtime_dir()
        os.chmod(folder, 0o755)
        with self.assertRaises(local.UnsafeRuntimeDir) as caught:
            local.ensure_runtime_dir()
        self.assertEqual(str(caught.exception), "Carpeta de ejecución no segura: " + folder)
        shared = self.root / "run/user"
        os.chmod(shared, 0o777)
        with self.assertRaises(local.UnsafeRuntimeDir) as caught:
            local.ensure_runtime_dir()
        self.assertEqual(str(caught.exception), "Carpeta de ejecución no segura: %s "
                         "(otros usuarios pueden escribir en ella)" % shared)


if __name__ == "__main__":
    import support as _support
    _support.take_bin_dir()
    unittest.main()
