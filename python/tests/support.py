"""What the client's unit tests share: one temporary registry for the whole
run, with the library objects and the media-information component
registered in it, and the build's files.

Needs $AUDIOLIB_AUTOMATION_LIBRARY, $AUDIOLIB_LIBRARY_MODULE,
$AUDIOLIB_MEDIATAG_MODULE and $AUDIOLIB_SAMPLES (the build sets them)."""

import os
import tempfile

_registry_dir = tempfile.TemporaryDirectory()
REGISTRY = os.path.join(_registry_dir.name, "registry")
os.environ["AUDIOLIB_REGISTRY"] = REGISTRY

SAMPLES = os.environ["AUDIOLIB_SAMPLES"]
AUTOMATION_LIBRARY = os.environ["AUDIOLIB_AUTOMATION_LIBRARY"]
LIBRARY_MODULE = os.environ["AUDIOLIB_LIBRARY_MODULE"]
MEDIATAG_MODULE = os.environ["AUDIOLIB_MEDIATAG_MODULE"]

_registered = False


def register_components():
    global _registered
    if not _registered:
        from audiolib_automation import register_module

        register_module(MEDIATAG_MODULE)
        register_module(LIBRARY_MODULE)
        _registered = True
