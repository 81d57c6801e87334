"""The Debian package of a build (cpack -G DEB), checked as the board's
dpkg would take it.

The package holds the stripped program for the build's architecture, the
unit pointing at /usr, first start, the install note and the example below
/usr/share, and nothing below /var or /etc. Its Depends name the packages
of every shared library the program needs, and the certificates. It
installs with dpkg on a staged root whose package list holds exactly those
dependencies (taken from this machine's list, where the build's
architecture's libraries are installed), fills /var/lib/quorvan4 from the
example at the first installation, an upgrade leaves it as it is, and an
installation after it was deleted fills it again. It carries its terms in
Debian's copyright file.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

parser = argparse.ArgumentParser(add_help=False)
parser.add_argument("--build", required=True)
parser.add_argument("--arch", required=True, help="the Debian architecture the build is for")
ARGS, REST = parser.parse_known_args()

# What the program links besides the C and C++ libraries, by package.
LIBRARY_PACKAGES = ("libsqlite3-0", "liblua5.2-0", "libssl3", "libstdc++6", "libc6")
MACHINES = {"armhf": "ARM", "amd64": "Advanced Micro Devices X86-64", "arm64": "AArch64"}


def run(*argv, **kwargs):
    return subprocess.run(list(argv), capture_output=True, text=True, **kwargs)


def depends_names(field):
    """The package names of a Depends field, in order."""
    return [re.split(r"[\s(:]", alt.strip(), 1)[0] for alt in field.split(",") if alt.strip()]


def status_stanzas(names, arch):
    """This machine's dpkg status entries of the named packages, for arch
    or for all architectures, by the name dpkg files them under."""
    with open("/var/lib/dpkg/status", encoding="utf-8") as f:
        stanzas = f.read().split("\n\n")
    found = {}
    for stanza in stanzas:
        fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", stanza, re.M))
        if fields.get("Package") in names and fields.get("Architecture") in (arch, "all") \
                and fields.get("Status", "").endswith(" installed"):
            same = fields.get("Multi-Arch") == "same"
            found[fields["Package"] + (":" + arch if same else "")] = stanza.strip() + "\n"
    return found


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="qv_package_")
        cls.built = run("cpack", "-G", "DEB", "-B", cls.work, "--config",
                        os.path.join(ARGS.build, "CPackConfig.cmake"), cwd=ARGS.build)
        debs = glob.glob(os.path.join(cls.work, "*.deb"))
        cls.deb = debs[0] if len(debs) == 1 else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.deb, self.built.stdout + self.built.stderr)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name, check=True).stdout.strip()

    def test_control_names_the_architecture_and_every_library(self):
        self.assertEqual(self.field("Package"), "quorvan4")
        self.assertEqual(self.field("Architecture"), ARGS.arch)
        self.assertEqual(os.path.basename(self.deb), "quorvan4_%s_%s.deb" % (self.field("Version"), ARGS.arch))
        depends = self.field("Depends")
        names = depends_names(depends)
        for name in LIBRARY_PACKAGES + ("ca-certificates",):
            self.assertIn(name, names, depends)
        # Versions as the libraries' own shlibs files give them.
        self.assertRegex(depends, r"libc6 \(>= [0-9.]+\)")
        self.assertFalse([n for n in names if "cross" in n], depends)

    def test_contents_lie_below_usr_and_the_unit_points_there(self):
        listing = run("dpkg-deb", "-c", self.deb, check=True).stdout
        paths = [line.split()[5] for line in listing.splitlines()]
        for path in ("./usr/bin/quorvan4", "./usr/lib/systemd/system/quorvan4.service",
                     "./usr/libexec/quorvan4/first-start", "./usr/share/doc/quorvan4/INSTALL.md",
                     "./usr/share/doc/quorvan4/copyright",
                     "./usr/share/quorvan4/example/quorvan.ini",
                     "./usr/share/quorvan4/example/config_default/quorvan_eibd.ini"):
            self.assertIn(path, paths)
        self.assertFalse([p for p in paths if not (p.startswith("./usr/") or p in ("./", "./usr/"))], paths)

        tree = os.path.join(self.work, "tree")
        run("dpkg-deb", "-x", self.deb, tree, check=True)
        with open(os.path.join(tree, "usr/share/doc/quorvan4/copyright"), encoding="utf-8") as f:
            copyright_text = f.read()
        # Debian's machine-readable form: the format, and the files with their terms.
        self.assertTrue(copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/"
                                                  "copyright-format/1.0/\n"), copyright_text)
        self.assertRegex(copyright_text, r"\nFiles: \*\nCopyright: .+\nLicense: \S+\n")
        with open(os.path.join(tree, "usr/lib/systemd/system/quorvan4.service"), encoding="utf-8") as f:
            unit = f.read()
        self.assertIn("\nExecStart=/usr/bin/quorvan4\n", unit)
        self.assertIn("\nExecStartPre=/usr/libexec/quorvan4/first-start /var/lib/quorvan4 initial_password\n", unit)
        self.assertIn("Documentation=file:/usr/share/doc/quorvan4/INSTALL.md", unit)
        header = run("readelf", "-h", os.path.join(tree, "usr/bin/quorvan4"), check=True).stdout
        self.assertIn(MACHINES.get(ARGS.arch, ARGS.arch), header)
        sections = run("readelf", "-S", "--wide", os.path.join(tree, "usr/bin/quorvan4"), check=True).stdout
        self.assertNotIn(".symtab", sections)

    def test_installs_on_a_staged_root_with_its_dependencies_keeps_the_base_and_fills_a_missing_one(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        root = os.path.join(self.work, "root")
        admin = os.path.join(root, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        wanted = depends_names(self.field("Depends"))
        stanzas = status_stanzas(set(wanted), ARGS.arch)
        self.assertEqual(sorted(n.split(":")[0] for n in stanzas), sorted(set(wanted)),
                         "a dependency is not installed here")
        with open(os.path.join(admin, "status"), "w", encoding="utf-8") as f:
            f.write("\n".join(stanzas.values()))
        for name in stanzas:  # they have no files in the staged root
            open(os.path.join(admin, "info", name + ".list"), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--log=/dev/null"]
        r = run(*dpkg, "--add-architecture", ARGS.arch)
        self.assertEqual(r.returncode, 0, r.stderr)

        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.access(os.path.join(root, "usr/bin/quorvan4"), os.X_OK))
        base = os.path.join(root, "var/lib/quorvan4")
        self.assertEqual(os.stat(base).st_mode & 0o777, 0o750)
        self.assertTrue(os.path.isfile(os.path.join(base, "config_default/quorvan_eib_units.ini")))
        self.assertEqual(os.stat(os.path.join(base, "config_default/quorvan_network.ini")).st_mode & 0o777, 0o600)

        # The installer's changes and removals survive an upgrade.
        with open(os.path.join(base, "quorvan.ini"), "w", encoding="utf-8") as f:
            f.write("[Global]\nPathConfig=config_default/\n")
        os.remove(os.path.join(base, "config_default/quorvan_api.ini"))
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(base, "quorvan.ini"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "[Global]\nPathConfig=config_default/\n")
        self.assertFalse(os.path.exists(os.path.join(base, "config_default/quorvan_api.ini")))

        # A removal leaves the base directory; an installer who then deletes
        # it and installs again gets the example back.
        r = run(*dpkg, "-r", "quorvan4")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(os.path.join(root, "usr/bin/quorvan4")))
        with open(os.path.join(base, "quorvan.ini"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "[Global]\nPathConfig=config_default/\n")
        shutil.rmtree(base)
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(os.stat(base).st_mode & 0o777, 0o750)
        self.assertTrue(os.path.isfile(os.path.join(base, "quorvan.ini")))
        self.assertTrue(os.path.isfile(os.path.join(base, "config_default/quorvan_api.ini")))
        self.assertEqual(os.stat(os.path.join(base, "config_default/quorvan_network.ini")).st_mode & 0o777, 0o600)
        # So does one whose base directory was left empty (a service started
        # without a configuration makes it); what lies there stays.
        shutil.rmtree(base)
        os.makedirs(base, 0o750)
        with open(os.path.join(base, "notes.txt"), "w", encoding="utf-8") as f:
            f.write("the installer's\n")
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(base, "config_default/quorvan_eib_units.ini")))
        with open(os.path.join(base, "notes.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "the installer's\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
