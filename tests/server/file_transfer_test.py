"""End-to-end: file upload and download through the real quorvan4.

A logged-in client uploads a picture into a new sub-directory, a second
client receives it as the forwarded file, and the file comes back on
request; a name that leaves the base directory and the key file are
refused and never reach or leave the disk. An upload that does not fit on
its disk is not acknowledged: the test runs in a mount namespace of its own
(as root), where it puts a small tmpfs under the picture folder.
"""
import os
import shutil
import subprocess
import sys
import unittest

import msgids
import quorvan_server as qs
import qvclient as qv

ARGS, REST = qs.parse_args()
PASSWORD = "s3cret-pw"
# Set in the copy of this script that runs in a private mount namespace:
# mounts made there never reach the machine's own mount table.
MOUNT_NS = "QV_FILE_TRANSFER_MOUNT_NS"


def rerun_in_mount_namespace():
    """Exit status of this script run again in a private mount namespace;
    None when none can be made (not root, or no unshare)."""
    if os.environ.get(MOUNT_NS) == "1" or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    if subprocess.call(["unshare", "-m", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
        return None
    return subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv,
                           env=dict(os.environ, **{MOUNT_NS: "1"}))


def file_msg(directory, name, content=b""):
    return qv.text_field(directory) + qv.text_field(name) + content


class FileTransfer(unittest.TestCase):
    def setUp(self):
        self.base = qs.make_base_dir({"config_default/quorvan_eib_units.ini": "[Light]\nEis_Typ=1\nAddr_Write=1:1:1\n"})
        self.pad, self.key = qv.write_key_file(self.base)
        qs.write(os.path.join(self.base, "config_default/quorvan_network.ini"),
                 "[Network]\nCryptoMode=0\nPW_Server=%s\nEncryptPassword=1\n" % PASSWORD)
        self.port = qs.free_port()
        self.server = qs.start_server(ARGS.binary, self.base, ["-port", str(self.port)])
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.server.stop()
        qs.remove_base_dir(self.base)

    def connect(self):
        c = qv.connect(self.port, cipher=qv.Cipher(0, self.pad, self.key))
        self.clients.append(c)
        self.assertEqual(c.check_password(PASSWORD), msgids.CheckPassword_Ok)
        return c

    def test_upload_forward_and_download(self):
        a, b = self.connect(), self.connect()
        content = bytes(range(256)) * 40
        a.send(msgids.Transver_File_To_Server, file_msg("config_default/", "bg_dlg/pic.png", content))
        a.wait_for(msgids.Transver_File_To_Server_Ok)
        self.assertEqual(b.wait_for(msgids.Transver_File_To_Client),
                         file_msg("config_default/", "bg_dlg/pic.png", content))
        with open(os.path.join(self.base, "config_default/bg_dlg/pic.png"), "rb") as f:
            self.assertEqual(f.read(), content)
        b.send(msgids.Transver_File_To_Client, file_msg("config_default/", "bg_dlg/pic.png"))
        self.assertEqual(b.wait_for(msgids.Transver_File_To_Client),
                         file_msg("config_default/", "bg_dlg/pic.png", content))
        b.send(msgids.Transver_File_To_Client, file_msg("config_default/", "missing.ini"))
        b.wait_for(msgids.Transver_File_Not_Found)

    def test_paths_outside_and_the_key_file_are_refused(self):
        a = self.connect()
        key_path = os.path.join(self.base, "quorvan_keys.ini")
        with open(key_path, "rb") as f:
            key_before = f.read()
        outside = os.path.join(os.path.dirname(self.base.rstrip("/")), "qv_escape_%d.ini" % os.getpid())
        for directory, name in (("../", os.path.basename(outside)), ("", "quorvan_keys.ini"), (os.path.dirname(outside) + "/", os.path.basename(outside))):
            a.send(msgids.Transver_File_To_Server, file_msg(directory, name, b"evil"))
            self.assertTrue(a.expect_none(msgids.Transver_File_To_Server_Ok))
        for directory, name in (("", "quorvan_keys.ini"), ("/etc/", "hostname")):
            a.send(msgids.Transver_File_To_Client, file_msg(directory, name))
            a.wait_for(msgids.Transver_File_Not_Found)
        self.assertFalse(os.path.exists(outside))
        with open(key_path, "rb") as f:
            self.assertEqual(f.read(), key_before)
        # The log line may reach us a moment after the refusal itself.
        self.assertTrue(self.server.wait_for("refused path", 10, times=5))

    def test_an_upload_that_is_not_stored_whole_is_not_acknowledged(self):
        if os.environ.get(MOUNT_NS) != "1":
            self.skipTest("needs a private mount namespace (root and unshare)")
        full = os.path.join(self.base, "config_default", "bg_dlg")
        os.makedirs(full, exist_ok=True)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", full])
        try:
            self.upload_to_a_full_disk(full)
        finally:
            # Before tearDown removes the base directory.
            subprocess.call(["umount", "-l", full])

    def upload_to_a_full_disk(self, full):
        a, b = self.connect(), self.connect()
        a.send(msgids.Transver_File_To_Server, file_msg("config_default/", "bg_dlg/big.png", bytes(200 * 1024)))
        self.assertTrue(self.server.wait_for("bg_dlg/big.png not stored (No space left on device), not acknowledged",
                                             10), self.server.tail())
        self.assertTrue(a.expect_none(msgids.Transver_File_To_Server_Ok))
        self.assertTrue(b.expect_none(msgids.Transver_File_To_Client))
        self.assertEqual(os.listdir(full), [], "neither a torn file nor a temporary one is left")
        # What fits is stored and acknowledged as before.
        a.send(msgids.Transver_File_To_Server, file_msg("config_default/", "bg_dlg/small.png", b"png" * 100))
        a.wait_for(msgids.Transver_File_To_Server_Ok)
        self.assertEqual(b.wait_for(msgids.Transver_File_To_Client),
                         file_msg("config_default/", "bg_dlg/small.png", b"png" * 100))


if __name__ == "__main__":
    code = rerun_in_mount_namespace()
    if code is not None:
        sys.exit(code)
    unittest.main(argv=[sys.argv[0]] + REST)
