"""The audio library's automation objects from Python.

    from audiolib_automation import open_library
    with open_library("/tmp/library.db") as lib:
        lib.import_folder("/music")
        with lib.transaction():
            for track in lib.Detail.select("Genre.Name = 'Rock' order by Title"):
                track.Rating = 5
                track.Update()

The objects are the components' own dispatch objects: every member is there
by its own name (``lib.DBOpen``, ``lib.Detail.Title``); ``AudioLibrary``
and ``Cursor`` add PEP 8 methods (``open``, ``import_folder``,
``transaction``, ``select``, ``as_dict``, ``on_insert_record``).
``Dispatch(name)`` creates any registered class by name.

The components must be registered first (``audiolib register``); the
runtime's C interface is then found through the registry
($AUDIOLIB_REGISTRY, else $XDG_CONFIG_HOME/audiolib/registry, else
~/.config/audiolib/registry), or $AUDIOLIB_AUTOMATION_LIBRARY names it.
``python -m audiolib_automation`` shows what is registered and whether it
can be created. Every failure raises AutomationError.
"""

from __future__ import annotations

from ._registry import RegisteredClass, Registry, RegistryError, registry_path
from ._runtime import AutomationError, check, runtime, runtime_location
from .dispatch import Connection, Dispatch, interface_class
from .library import LIBRARY_CLASS, AudioLibrary, Cursor, open_library

__version__ = "2.0.0"

__all__ = [
    "AudioLibrary", "AutomationError", "Connection", "Cursor", "Dispatch", "LIBRARY_CLASS", "RegisteredClass",
    "Registry", "RegistryError", "__version__", "free_unused_modules", "interface_class", "open_library",
    "register_module", "registry_path", "runtime_location", "unregister_module",
]


def register_module(path: str) -> None:
    """Registers the module at path (calls its DllRegisterServer)."""
    lib = runtime()
    check(lib, "registering " + path, lib.al_register_module(path.encode("utf-8")))


def unregister_module(path: str) -> None:
    """Removes what the module at path registered (its DllUnregisterServer)."""
    lib = runtime()
    check(lib, "unregistering " + path, lib.al_unregister_module(path.encode("utf-8")))


def free_unused_modules() -> None:
    """Unloads the modules that have no live objects left."""
    runtime().al_free_unused_modules()
