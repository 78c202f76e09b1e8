"""What a Windows user gets: the zip beside speed.exe holds the program, its
README for Windows, the README with the pages it links to, and every
licence, and speed.exe carries the version of CMakeLists.txt and a manifest
naming the Windows versions it is made for.

Runs with the Windows build (scripts/test-windows.sh); the bytes are read
here, not through Wine."""

import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

from harness import run_speed, speed_binary, under_wine

ROOT = Path(__file__).resolve().parents[2]
ZIP_NAME = "speed-windows-x86_64.zip"
LICENCES = [
    "curl", "OpenSSL", "nghttp2", "libidn2", "libunistring", "isa-l", "zlib", "mingw-w64", "gcc-runtime",
    "library-versions",
]
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


def project_version() -> tuple[int, int, int]:
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(speed VERSION (\d+)\.(\d+)\.(\d+)", text)
    assert match, "no version in project() of CMakeLists.txt"
    return tuple(int(part) for part in match.groups())


def version_string(data: bytes, key: str) -> str:
    """The value of key in the version resource's string table (UTF-16)."""
    start = data.index(key.encode("utf-16-le") + b"\0\0")
    value_start = start + len(key) * 2 + 2
    value_start += value_start % 4  # the value is aligned to 32 bits
    end = data.index(b"\0\0", value_start)
    end += (end - value_start) % 2  # a UTF-16 unit may end in a zero byte
    return data[value_start:end].decode("utf-16-le")


@unittest.skipUnless(under_wine(), "needs the Windows build")
class DeliverableTest(unittest.TestCase):
    def test_the_zip_holds_the_program_its_readme_and_every_licence(self):
        exe = Path(speed_binary())
        archive = exe.parent / ZIP_NAME
        if not archive.exists():
            self.skipTest(f"no {ZIP_NAME} beside {exe}")
        with zipfile.ZipFile(archive) as zipped:
            names = set(zipped.namelist())
            expected = {"speed.exe", "README-Windows.txt", "README.md", "LICENSE"}
            expected |= {f"licenses/{name}.txt" for name in LICENCES}
            expected |= {f"docs/{page.name}"
                         for pattern in ("*.md", "*.png") for page in (ROOT / "docs").glob(pattern)}
            self.assertEqual(expected - names, set(), "missing from the zip")
            self.assertEqual(zipped.read("speed.exe"), exe.read_bytes())
            readme = zipped.read("README-Windows.txt")
            for licence in LICENCES:
                self.assertTrue(zipped.read(f"licenses/{licence}.txt").strip(), licence)
        # Notepad's line ends, and the points a Windows user needs.
        self.assertNotIn(b"\n", readme.replace(b"\r\n", b""))
        text = readme.decode("utf-8")
        for point in ["PowerShell", "2^20 bits", "HTTPS_PROXY", "certutil", "Exit status", "licenses"]:
            self.assertIn(point, text)

    def test_the_readme_links_lead_to_pages_in_the_zip(self):
        archive = Path(speed_binary()).parent / ZIP_NAME
        if not archive.exists():
            self.skipTest(f"no {ZIP_NAME} beside {Path(speed_binary())}")
        with tempfile.TemporaryDirectory(prefix="speed-zip-") as unpacked, zipfile.ZipFile(archive) as zipped:
            zipped.extractall(unpacked)
            check = subprocess.run([sys.executable, str(ROOT / "scripts/check-doc-links.py"), unpacked],
                                   capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stderr), (0, ""))

    def test_the_program_carries_its_version_and_manifest(self):
        data = Path(speed_binary()).read_bytes()
        major, minor, patch = project_version()
        dotted = f"{major}.{minor}.{patch}"
        # VS_FIXEDFILEINFO: signature, structure version, then the file and
        # product versions as two 32-bit halves each.
        fixed = data.index(struct.pack("<I", 0xFEEF04BD))
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", data, fixed + 8)
        expected = ((major << 16) | minor, patch << 16)
        self.assertEqual((file_ms, file_ls), expected)
        self.assertEqual((product_ms, product_ls), expected)
        self.assertEqual(version_string(data, "FileVersion"), dotted)
        self.assertEqual(version_string(data, "ProductVersion"), dotted)
        self.assertEqual(version_string(data, "ProductName"), "speed")
        self.assertIn("download", version_string(data, "FileDescription"))
        self.assertIn(WINDOWS_10_AND_11.encode(), data)
        self.assertIn(b'level="asInvoker"', data)
        self.assertIn(f'version="{dotted}.0"'.encode(), data)
        # The program still starts with its resources (under Wine, which reads the manifest too).
        status, stdout, _ = run_speed(["-help"])
        self.assertEqual(status, 0)
        self.assertTrue(stdout)


if __name__ == "__main__":
    unittest.main()
