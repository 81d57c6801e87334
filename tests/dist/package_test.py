"""The Debian package of a build (cpack -G DEB), checked as the board's
dpkg would take it.

The package holds the stripped program for the build's architecture, the
unit pointing at /usr, first start, the install note, the manual page and
the example below /usr/share, and nothing below /var or /etc. Its version
is the release and, as its revision, the time of the sources' commit, so
that a newer build is an upgrade; its changelog names that version. Its
Depends name the packages of every shared library the program needs, and
the certificates. It installs with dpkg on a staged root whose package list
holds exactly those dependencies (taken from this machine's list, where the
build's architecture's libraries are installed), fills /var/lib/quorvan4
from the example where that is missing or empty and leaves it alone
otherwise, and a purge forgets that the service was enabled. It carries its
terms in Debian's copyright file.
"""
import argparse
import glob
import gzip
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
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERSION_SCRIPT = os.path.join(SOURCE, "cmake", "package_version.cmake")
ENABLED_LINK = "etc/systemd/system/multi-user.target.wants/quorvan4.service"
HELPER_STATE = "var/lib/systemd/deb-systemd-helper-enabled/quorvan4.service.dsh-also"


def run(*argv, **kwargs):
    return subprocess.run(list(argv), capture_output=True, text=True, **kwargs)


def release_text(build):
    """The release the build makes, as the package names it: 5.403 or 5.308."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        level = re.search(r"^QV_RELEASE:STRING=(\d)(\d+)$", cache.read(), re.M)
    return "%s.%s" % (level.group(1), level.group(2))


def sorts_before(older, newer):
    return run("dpkg", "--compare-versions", older, "lt", newer).returncode == 0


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

    def test_control_names_the_architecture_the_version_of_the_build_and_every_library(self):
        self.assertEqual(self.field("Package"), "quorvan4")
        self.assertEqual(self.field("Architecture"), ARGS.arch)
        self.assertEqual(os.path.basename(self.deb), "quorvan4_%s_%s.deb" % (self.field("Version"), ARGS.arch))
        # The release, and the sources' time as the revision: that of the
        # tree the build came from, as the version script gives it.
        release = release_text(ARGS.build)
        version = self.field("Version")
        self.assertRegex(version, r"^%s-\d{8}\.\d{6}\.\d+$" % re.escape(release))
        r = run("cmake", "-DSOURCE=" + SOURCE, "-DRELEASE=" + release, "-P", VERSION_SCRIPT)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, version), r.stderr)
        self.assertTrue(sorts_before(release, version), version)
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
                     "./usr/share/doc/quorvan4/copyright", "./usr/share/doc/quorvan4/changelog.Debian.gz",
                     "./usr/share/man/man8/quorvan4.8.gz",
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

    def extracted(self):
        tree = os.path.join(self.work, "docs")
        if not os.path.isdir(tree):
            run("dpkg-deb", "-x", self.deb, tree, check=True)
        return tree

    def assert_compressed_as_debian_keeps_it(self, path):
        """gzip -9n: the best compression, neither the file's name nor its
        time, so the same sources give the same bytes."""
        with open(path, "rb") as f:
            header = f.read(10)
        self.assertEqual(header[:3], b"\x1f\x8b\x08", path)
        self.assertEqual(header[3] & 0x08, 0, "%s keeps its name" % path)
        self.assertEqual(header[4:8], b"\0\0\0\0", "%s keeps its time" % path)
        self.assertEqual(header[8], 2, "%s is not compressed best" % path)

    def test_the_changelog_names_this_build(self):
        path = os.path.join(self.extracted(), "usr/share/doc/quorvan4/changelog.Debian.gz")
        self.assert_compressed_as_debian_keeps_it(path)
        text = os.path.join(self.work, "changelog")
        with gzip.open(path, "rb") as f, open(text, "wb") as out:
            out.write(f.read())
        parsed = {}
        for field in ("Source", "Version", "Distribution", "Date"):
            r = run("dpkg-parsechangelog", "-l", text, "-S", field)
            self.assertEqual(r.returncode, 0, r.stderr)
            parsed[field] = r.stdout.strip()
        self.assertEqual(parsed["Source"], "quorvan4")
        self.assertEqual(parsed["Version"], self.field("Version"))
        # The entry's date is the time its version names.
        stamp = self.field("Version").split("-")[1].rsplit(".", 1)[0]
        r = run("date", "-u", "-d", parsed["Date"], "+%Y%m%d.%H%M%S")
        self.assertEqual(r.stdout.strip(), stamp, parsed["Date"])
        # It names the commit the package is built from, and the first of
        # what changed since the entry below is the newest commit that
        # touched what the package is made of, unless the commit that
        # brought that entry leads to it.
        changes = run("dpkg-parsechangelog", "-l", text, "-S", "Changes").stdout
        head = run("git", "-C", SOURCE, "log", "-1", "--format=%h").stdout.strip()
        self.assertIn("built from commit %s." % head, changes)
        newest = run("git", "-C", SOURCE, "log", "-1", "--no-merges", "--format=%h", "--", "server", "foundation",
                     "dist", "bus", "devices", "services", "settings", "logic").stdout.strip()
        signature = re.findall(r"^ -- .*$", gzip.open(path, "rt").read(), re.M)[1]
        release = run("git", "-C", SOURCE, "log", "--reverse", "--format=%H", "-S" + signature, "HEAD", "--",
                      "dist/debian/changelog.in").stdout.split()[0]
        if run("git", "-C", SOURCE, "merge-base", "--is-ancestor", newest, release).returncode != 0:
            self.assertIn("(%s)" % newest, changes)
        # The entries before: the release alone, as every earlier package had it.
        r = run("dpkg-parsechangelog", "-l", text, "--all", "--format", "rfc822")
        self.assertEqual(re.findall(r"^Version: (.*)$", r.stdout, re.M),
                         [self.field("Version"), release_text(ARGS.build)], r.stderr)

    def test_the_manual_page_renders(self):
        path = os.path.join(self.extracted(), "usr/share/man/man8/quorvan4.8.gz")
        self.assert_compressed_as_debian_keeps_it(path)
        env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MANROFFSEQ="")
        # What Debian's checks run: any word from groff is a fault.
        r = run("man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = run("man", "-P", "cat", "-l", path, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        page = re.sub(r".\x08", "", r.stdout)
        self.assertIn("QUORVAN4(8)", page)
        self.assertRegex(page, r"NAME\n\s+quorvan4 - building-automation server\n")
        self.assertIn("quorvan4 " + self.field("Version"), page)
        for section in ("SYNOPSIS", "OPTIONS", "SIGNALS", "EXIT STATUS", "FILES"):
            self.assertRegex(page, r"\n%s\n" % section)
        # The paths of the package, not placeholders.
        self.assertIn("/usr/share/doc/quorvan4/INSTALL.md", page)
        self.assertNotIn("@", page)

    def test_debian_finds_nothing_to_say_of_the_changelog_the_manual_and_the_scripts(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        r = run("lintian", "--tag-display-limit", "0", "-I", self.deb)
        tags = re.findall(r"^[EWI]: quorvan4(?: [a-z]+)?: (\S+)(.*)$", r.stdout, re.M)
        self.assertTrue(tags or r.returncode == 0, r.stdout + r.stderr)
        # The maintainer's address is a placeholder until there is a real one.
        concerning = [t for t in tags if re.search(r"changelog|manpage|maintainer-script|systemd|postinst|postrm", t[0])
                      and t[0] != "bogus-mail-host-in-debian-changelog"]
        self.assertEqual(concerning, [], r.stdout)

    def systemctl(self, root, *args):
        return run("systemctl", "--root=" + root, *args)

    def staged_root(self, name):
        """A root whose dpkg knows the package's dependencies as installed,
        and the dpkg command that installs into it."""
        root = os.path.join(self.work, name)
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
        return root, dpkg

    def test_installs_on_a_staged_root_with_its_dependencies_keeps_the_base_and_fills_a_missing_one(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        root, dpkg = self.staged_root("root")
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
        # So does one whose base directory was left empty.
        shutil.rmtree(base)
        os.makedirs(base, 0o750)
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(base, "quorvan.ini")))
        self.assertTrue(os.path.isfile(os.path.join(base, "config_default/quorvan_eib_units.ini")))
        # A directory that holds a configuration without quorvan.ini (the
        # server's defaults, or what a service started before the example
        # was there left: the first start's passwords) is left as it is,
        # and the installation says so.
        shutil.rmtree(base)
        own = {"config_default/quorvan_network.ini": "[Network]\nPW_Server=own secret\n",
               "initial_password": "kept\n"}
        for rel, text in own.items():
            os.makedirs(os.path.dirname(os.path.join(base, rel)), exist_ok=True)
            with open(os.path.join(base, rel), "w", encoding="utf-8") as f:
                f.write(text)
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("/var/lib/quorvan4 holds files but no quorvan.ini: left as it is", r.stdout)
        found = sorted(os.path.relpath(os.path.join(d, n), base) for d, _, names in os.walk(base) for n in names)
        self.assertEqual(found, sorted(own))
        for rel, text in own.items():
            with open(os.path.join(base, rel), encoding="utf-8") as f:
                self.assertEqual(f.read(), text)

    def test_a_purge_forgets_that_the_service_was_enabled(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        if not shutil.which("systemctl"):
            self.skipTest("systemctl is not installed")
        root, dpkg = self.staged_root("purge")
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The installation enables nothing; the installer does, as INSTALL.md says.
        self.assertEqual(self.systemctl(root, "is-enabled", "quorvan4.service").stdout.strip(), "disabled")
        r = self.systemctl(root, "enable", "quorvan4.service")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.systemctl(root, "is-enabled", "quorvan4.service").stdout.strip(), "enabled")
        base = os.path.join(root, "var/lib/quorvan4")
        with open(os.path.join(base, "quorvan.ini"), "a", encoding="utf-8") as f:
            f.write("; the installer's\n")

        # A removal keeps the enablement: installed again, the service runs as before.
        for step in ("-r", "-i"):
            r = run(*dpkg, step, "quorvan4" if step == "-r" else self.deb)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(os.path.islink(os.path.join(root, ENABLED_LINK)), step)
        self.assertEqual(self.systemctl(root, "is-enabled", "quorvan4.service").stdout.strip(), "enabled")

        # A purge forgets it, with Debian's record of it; the base directory stays.
        r = run(*dpkg, "-P", "quorvan4")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(os.path.join(root, ENABLED_LINK)))
        self.assertFalse(os.path.lexists(os.path.join(root, HELPER_STATE)))
        with open(os.path.join(base, "quorvan.ini"), encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("; the installer's\n"))
        r = run(*dpkg, "-i", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.systemctl(root, "is-enabled", "quorvan4.service").stdout.strip(), "disabled")

        # So does a purge without Debian's helper, or where it kept no record.
        self.assertEqual(self.systemctl(root, "enable", "quorvan4.service").returncode, 0)
        os.remove(os.path.join(root, HELPER_STATE))
        r = run(*dpkg, "-P", "quorvan4")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.lexists(os.path.join(root, ENABLED_LINK)))


class Version(unittest.TestCase):
    """The version script on trees of its own: a git checkout, a tarball
    of it, SOURCE_DATE_EPOCH."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qv_version_")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "SOURCE_DATE_EPOCH"))}

    def version(self, tree, release="5.403", **env):
        r = run("cmake", "-DSOURCE=" + tree, "-DRELEASE=" + release, "-P", VERSION_SCRIPT,
                env=dict(self.env, **env))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.strip()

    def commit(self, repo, name, when, path=None):
        """Commits a file (server/<name> unless a path is given) at a time."""
        path = os.path.join(repo, path or os.path.join("server", name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(name + "\n")
        stamp = "@%d +0000" % when
        env = dict(self.env, GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp, GIT_AUTHOR_NAME="a",
                   GIT_AUTHOR_EMAIL="a@localhost", GIT_COMMITTER_NAME="a", GIT_COMMITTER_EMAIL="a@localhost")
        for argv in (("add", "-A"), ("commit", "-q", "-m", name)):
            r = run("git", "-C", repo, *argv, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
        return run("git", "-C", repo, "rev-parse", "HEAD", check=True).stdout.strip()

    def test_every_commit_gives_a_newer_version_however_the_tree_was_got(self):
        repo = os.path.join(self.work, "repo")
        os.makedirs(os.path.join(repo, "server"))
        self.assertEqual(run("git", "init", "-q", repo).returncode, 0)
        # 2024-05-16 10:15:00 UTC, then in the same second (two merges in
        # a row), one second and one day later.
        first = self.commit(repo, "a.cpp", 1715854500)
        v1 = self.version(repo)
        self.assertEqual(v1, "5.403-20240516.101500.1")
        self.commit(repo, "a2.cpp", 1715854500)
        v2 = self.version(repo)
        self.commit(repo, "b.cpp", 1715854501)
        v2b = self.version(repo)
        last = self.commit(repo, "c.cpp", 1715854500 + 86400)
        v3 = self.version(repo)
        self.assertEqual(self.version(repo), v3, "the same commit, another version")
        # Each newer than the one before, every one newer than the release
        # alone and than the time alone (all earlier packages), and than
        # any build of 5.308.
        for older, newer in (("5.403", v1), ("5.403-20240516.101500", v1), (v1, v2), (v2, v2b), (v2b, v3),
                             (self.version(repo, "5.308"), v1)):
            self.assertTrue(sorts_before(older, newer), (older, newer))
        # Uncommitted changes do not count: the version names the commit.
        with open(os.path.join(repo, "server", "c.cpp"), "a", encoding="utf-8") as f:
            f.write("changed\n")
        self.assertEqual(self.version(repo), v3)

        # A tarball of a commit (git archive) gives the checkout's version
        # without its count, which sorts just below it; so does the tree in
        # another folder, and SOURCE_DATE_EPOCH rules.
        for commit, checkout in ((first, v1), (last, v3)):
            expected = checkout.rsplit(".", 1)[0]
            self.assertTrue(sorts_before(expected, checkout))
            tree = os.path.join(self.work, "tar-" + commit[:7])
            os.makedirs(tree)
            archive = subprocess.run(["git", "-C", repo, "archive", commit], capture_output=True, check=True).stdout
            subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
            self.assertEqual(self.version(tree), expected)
            # A build tree and the demo's files inside it do not count.
            for rel in ("build/armhf/CMakeCache.txt", "run/quorvan.ini"):
                os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
                open(os.path.join(tree, rel), "w").close()
            self.assertEqual(self.version(tree), expected)
        self.assertEqual(self.version(tree, SOURCE_DATE_EPOCH="1715941800"), "5.403-20240517.103000")
        self.assertEqual(self.version(repo, SOURCE_DATE_EPOCH="1715941800"), "5.403-20240517.103000.4")
        # A tarball unpacked inside another repository is not one of its commits.
        inner = os.path.join(repo, "unpacked")
        shutil.copytree(tree, inner)
        self.assertEqual(self.version(inner), v3.rsplit(".", 1)[0])

    def changes(self, tree, changelog):
        r = run("cmake", "-DSOURCE=" + tree, "-DCHANGELOG=" + changelog, "-P", VERSION_SCRIPT, env=self.env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")
        return r.stdout

    def git(self, repo, *argv, when=None):
        env = dict(self.env, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@localhost", GIT_COMMITTER_NAME="a",
                   GIT_COMMITTER_EMAIL="a@localhost")
        if when is not None:
            env.update(GIT_AUTHOR_DATE="@%d +0000" % when, GIT_COMMITTER_DATE="@%d +0000" % when)
        r = run("git", "-C", repo, *argv, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.strip()

    def release_repo(self):
        """A repository whose changelog's last release entry (dated
        2024-05-16 10:15:00) came with the commit of that time, and a branch
        with a commit made before it, not yet merged."""
        repo = os.path.join(self.work, "repo")
        os.makedirs(os.path.join(repo, "server"))
        self.assertEqual(run("git", "init", "-q", repo).returncode, 0)
        self.commit(repo, "before.cpp", 1715854500 - 60)
        main = self.git(repo, "symbolic-ref", "--short", "HEAD")
        self.git(repo, "checkout", "-q", "-b", "side")
        side = self.commit(repo, "side.cpp", 1715854500 - 30)[:7]
        self.git(repo, "checkout", "-q", main)
        changelog = os.path.join(repo, "dist", "debian", "changelog.in")
        os.makedirs(os.path.dirname(changelog))
        with open(changelog, "w", encoding="utf-8") as f:
            f.write("quorvan4 (@QV_PACKAGE_VERSION@) stable; urgency=medium\n\n  * @QV_PACKAGE_CHANGES@\n\n"
                    " -- m <m@localhost>  @QV_CHANGELOG_DATE@\n\n"
                    "quorvan4 (5.403) stable; urgency=medium\n\n  * The release.\n\n"
                    " -- m <m@localhost>  Thu, 16 May 2024 10:15:00 +0000\n")
        self.commit(repo, "release.txt", 1715854500, "dist/release.txt")
        return repo, changelog, side

    def test_the_changelog_says_what_changed_in_the_package_since_the_last_release_entry(self):
        repo, changelog, side = self.release_repo()
        self.assertIn("Nothing the package is made of changed since 5.403", self.changes(repo, changelog))
        # A branch's commit made before the release entry and merged after
        # it is a change since the release, whatever its date.
        self.git(repo, "merge", "-q", "--no-ff", "-m", "merge side", "side", when=1715854500 + 30)
        text = self.changes(repo, changelog)
        self.assertIn("One change since 5.403:", text)
        self.assertIn("side.cpp (%s)" % side, text)
        # A change to the program is listed with its commit; one to the
        # tests or the notes alone is not.
        subject = "a.cpp; [the first] change, said at length so that its line must be wrapped at the width of a changelog"
        h = self.commit(repo, subject, 1715854500 + 60, "server/a.cpp")[:7]
        self.commit(repo, "tests only", 1715854500 + 90, "tests/t.py")
        self.commit(repo, "README only", 1715854500 + 120, "README.md")
        text = self.changes(repo, changelog)
        self.assertIn("2 changes since 5.403, the newest first:", text)
        self.assertFalse([line for line in text.splitlines() if len(line) > 78], text)
        items = [item.strip() for item in re.sub(r"\s+", " ", text).split(" - ")[1:]]
        self.assertEqual(items, ["%s (%s)" % (subject, h), "side.cpp (%s)" % side], text)
        # Without git nothing tells what changed, and the entry says so.
        tree = os.path.join(self.work, "tarball")
        archive = subprocess.run(["git", "-C", repo, "archive", "HEAD"], capture_output=True, check=True).stdout
        os.makedirs(tree)
        subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
        self.assertIn("What changed since 5.403 is not known here",
                      self.changes(tree, os.path.join(tree, "dist", "debian", "changelog.in")))

    def test_a_commit_has_one_version_and_one_changelog_wherever_it_is_built_or_none(self):
        repo, changelog, _ = self.release_repo()
        self.git(repo, "merge", "-q", "--no-ff", "-m", "merge side", "side", when=1715854500 + 30)
        self.commit(repo, "a.cpp", 1715854500 + 60)
        version, text = self.version(repo), self.changes(repo, changelog)
        # A full clone elsewhere: the same version and the same list.
        full = os.path.join(self.work, "full")
        self.assertEqual(run("git", "clone", "-q", repo, full).returncode, 0)
        self.assertEqual(self.version(full), version)
        self.assertEqual(self.changes(full, os.path.join(full, "dist", "debian", "changelog.in")), text)
        # A shallow one cannot know them: the build stops and says why.
        shallow = os.path.join(self.work, "shallow")
        self.assertEqual(run("git", "clone", "-q", "--depth", "1", "file://" + repo, shallow).returncode, 0)
        for argv in (("-DRELEASE=5.403",), ("-DCHANGELOG=" + os.path.join(shallow, "dist", "debian", "changelog.in"),)):
            r = run("cmake", "-DSOURCE=" + shallow, *argv, "-P", VERSION_SCRIPT, env=self.env)
            self.assertNotEqual(r.returncode, 0, r.stdout)
            self.assertIn("is a shallow clone", r.stderr)
            self.assertIn("git fetch --unshallow", r.stderr)
        # Deepened, it is the commit's own again.
        self.git(shallow, "fetch", "-q", "--unshallow")
        self.assertEqual(self.version(shallow), version)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + REST, verbosity=2)
