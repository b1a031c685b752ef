"""How the client finds the runtime's C interface, reads the registry, and
what it says when it finds nothing."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import AUTOMATION_LIBRARY, LIBRARY_MODULE, REGISTRY, register_components

from audiolib_automation import Registry, RegistryError, register_module


def setUpModule():
    register_components()


_PROBE = """
import json
from audiolib_automation import AutomationError, runtime_location
try:
    print(json.dumps({"found": runtime_location()}))
except AutomationError as e:
    print(json.dumps({"error": str(e), "code": e.code}))
"""


def load_with(**env):
    """The search, in a fresh interpreter (a library loaded once is found by
    its name from then on), with exactly these AUDIOLIB_ variables set:
    {"found": [path, origin]} or {"error": text, "code": code}."""
    clean = {k: v for k, v in os.environ.items() if not k.startswith("AUDIOLIB_")}
    clean.update(env)
    out = subprocess.run([sys.executable, "-c", _PROBE], env=clean, stdout=subprocess.PIPE, check=True).stdout
    return json.loads(out)


class RegistryTest(unittest.TestCase):
    def test_reads_what_the_runtime_wrote(self):
        classes = {c.name: c for c in Registry.read(REGISTRY).classes()}
        self.assertIn("TarnAudioLibrary2.AudioLibrary2", classes)
        self.assertIn("TarnMediaTag.MediaTagReader", classes)
        library = classes["TarnAudioLibrary2.AudioLibrary2"]
        self.assertEqual(library.prog_id, "TarnAudioLibrary2.AudioLibrary2.2")
        self.assertEqual(library.description, "TarnAudioLibrary2 Class")
        self.assertTrue(os.path.isfile(library.module))
        # Names are compared without regard to case, as the runtime does.
        reg = Registry.read(REGISTRY)
        self.assertEqual(reg.value("classes\\TARNAUDIOLIBRARY2.AUDIOLIBRARY2\\curver"),
                         "TarnAudioLibrary2.AudioLibrary2.2")

    def test_a_damaged_or_missing_file(self):
        with open(REGISTRY, "rb") as f:
            data = bytearray(f.read())
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(Registry.read(os.path.join(d, "none")).classes(), [])
            for name, damaged in (("flipped", data[:40] + bytes([data[40] ^ 1]) + data[41:]),
                                  ("cut", data[: len(data) // 2]), ("empty", b"")):
                path = os.path.join(d, name)
                with open(path, "wb") as f:
                    f.write(damaged)
                with self.assertRaises(RegistryError, msg=name):
                    Registry.read(path)
                self.assertIn("damaged", load_with(AUDIOLIB_REGISTRY=path)["error"])


class SearchTest(unittest.TestCase):
    maxDiff = None
    def test_the_override_is_the_only_place_tried(self):
        found = load_with(AUDIOLIB_AUTOMATION_LIBRARY=AUTOMATION_LIBRARY, AUDIOLIB_REGISTRY=REGISTRY)
        self.assertEqual(found, {"found": [AUTOMATION_LIBRARY, "$AUDIOLIB_AUTOMATION_LIBRARY"]})
        error = load_with(AUDIOLIB_AUTOMATION_LIBRARY="/no/such/libaudiolib_automation.so",
                          AUDIOLIB_REGISTRY=REGISTRY)["error"]
        self.assertIn("/no/such/libaudiolib_automation.so", error)
        self.assertNotIn("registry", error)

    def test_a_failure_says_what_was_tried_and_what_to_do(self):
        with tempfile.TemporaryDirectory() as d:
            result = load_with(AUDIOLIB_REGISTRY=os.path.join(d, "registry"))
        text = result["error"]
        for part in ("$AUDIOLIB_AUTOMATION_LIBRARY (not set)", "no location recorded",
                     "beside the registered modules (none registered)", "the loader's path",
                     "run audiolib register"):
            self.assertIn(part, text)
        self.assertEqual(result["code"] & 0xFFFFFFFF, 0x800401F8)

    def test_beside_the_registered_modules(self):
        with tempfile.TemporaryDirectory() as d:
            # A copy: the module already loaded would register its own path.
            shutil.copy(LIBRARY_MODULE, d)
            os.symlink(AUTOMATION_LIBRARY, os.path.join(d, os.path.basename(AUTOMATION_LIBRARY)))
            registry = os.path.join(d, "registry")
            os.environ["AUDIOLIB_REGISTRY"] = registry
            try:
                register_module(os.path.join(d, os.path.basename(LIBRARY_MODULE)))
            finally:
                os.environ["AUDIOLIB_REGISTRY"] = REGISTRY
            found = load_with(AUDIOLIB_REGISTRY=registry)
        self.assertEqual(found, {"found": [os.path.join(d, "libaudiolib_automation.so"),
                                           "beside the registered modules"]})
        # In the build the modules' folder has none: it is tried, then the loader's path.
        folder = os.path.dirname(Registry.read(REGISTRY).classes()[0].module)
        self.assertIn(os.path.join(folder, "libaudiolib_automation.so") + ": no such file",
                      load_with(AUDIOLIB_REGISTRY=REGISTRY)["error"])


if __name__ == "__main__":
    unittest.main()
