"""Reading the registry file the runtime keeps, without the runtime.

The client needs it before it can load the runtime's C interface: the
location that ``audiolib register`` recorded, and the folders of the
registered modules, are both in it. The file is the runtime's own text
format (one ``key`` line per key, ``value`` lines under it, an ``end`` line
with the number of entries and an FNV-1a checksum); a file that does not
check out is refused rather than half-read.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field

__all__ = ["RegistryError", "Registry", "registry_path", "RegisteredClass"]

#: Where ``audiolib register`` records the runtime's C interface.
RUNTIME_KEY = "Software\\TarnAudioLibrary2"
RUNTIME_VALUE = "AutomationLibrary"

_HEADER = "audiolib-registry 1\n"


class RegistryError(Exception):
    """The registry file exists but cannot be read or is damaged."""


def registry_path() -> str:
    """The registry file: $AUDIOLIB_REGISTRY, else $XDG_CONFIG_HOME/audiolib/registry,
    else ~/.config/audiolib/registry (the same rule as the runtime's)."""
    explicit = os.environ.get("AUDIOLIB_REGISTRY")
    if explicit:
        return explicit
    config = os.environ.get("XDG_CONFIG_HOME")
    if config:
        return os.path.join(config, "audiolib", "registry")
    return os.path.join(os.environ.get("HOME") or ".", ".config", "audiolib", "registry")


def _fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _unquote(line: str, i: int) -> tuple[str, int]:
    """The quoted text starting at line[i] and the index after it."""
    if i >= len(line) or line[i] != '"':
        raise ValueError("expected a quote")
    out: list[str] = []
    i += 1
    while i < len(line):
        c = line[i]
        if c == '"':
            return "".join(out), i + 1
        if c == "\\":
            e = line[i + 1 : i + 2]
            if e in ('\\', '"'):
                out.append(e)
                i += 2
            elif e == "n":
                out.append("\n")
                i += 2
            elif e == "t":
                out.append("\t")
                i += 2
            elif e == "x":
                out.append(chr(int(line[i + 2 : i + 4], 16)))
                i += 4
            else:
                raise ValueError("bad escape")
        else:
            out.append(c)
            i += 1
    raise ValueError("unterminated quote")


@dataclass
class _Key:
    name: str
    values: dict[str, tuple[str, str]] = field(default_factory=dict)  # folded name -> (name, text)
    children: dict[str, "_Key"] = field(default_factory=dict)


@dataclass(frozen=True)
class RegisteredClass:
    """One class of the registry: its identity, names, description and module."""

    clsid: str
    prog_id: str | None
    version_independent_prog_id: str | None
    description: str
    module: str | None

    @property
    def name(self) -> str:
        """The name a client creates it by."""
        return self.version_independent_prog_id or self.prog_id or self.clsid


class Registry:
    """A registry file read once. Key and value names are compared without
    regard to ASCII case, as the runtime does."""

    def __init__(self, text: str | None = None):
        """The registry held in text (the file's contents); empty for None.
        Raises ValueError when the text is not a sound registry file."""
        self._root = _Key("")
        if text is not None:
            self._parse(text)

    @classmethod
    def read(cls, path: str | None = None) -> "Registry":
        """The registry at path (default: registry_path()); an empty one when the
        file does not exist. Raises RegistryError when it is damaged."""
        path = path or registry_path()
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return cls()
        except OSError as e:
            raise RegistryError("cannot read %s: %s" % (path, e.strerror)) from e
        try:
            return cls(data.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as e:
            raise RegistryError("%s is damaged (%s)" % (path, e)) from e

    def _parse(self, text: str) -> None:
        if not text.startswith(_HEADER) or not text.endswith("\n"):
            raise ValueError("not a registry file")
        end = text.rfind("\nend ")
        if end < 0:
            raise ValueError("no end line")
        body, tail = text[: end + 1], text[end + 1 :].split()
        if len(tail) != 3 or int(tail[2], 16) != _fnv1a64(body.encode("utf-8")):
            raise ValueError("checksum mismatch")
        lines = body[len(_HEADER) :].splitlines()
        if len(lines) != int(tail[1]):
            raise ValueError("entry count mismatch")
        current = self._root
        for line in lines:
            if line.startswith("key "):
                path, i = _unquote(line, 4)
                current = self._key(path, create=True)
            elif line.startswith("value "):
                name, i = _unquote(line, 6)
                text_, i = _unquote(line, i + 1)
                current.values[name.lower()] = (name, text_)
            else:
                raise ValueError("malformed line")
            if i != len(line):
                raise ValueError("malformed line")

    def _key(self, path: str, create: bool = False) -> _Key | None:
        k = self._root
        for part in filter(None, path.split("\\")):
            child = k.children.get(part.lower())
            if child is None:
                if not create:
                    return None
                child = k.children[part.lower()] = _Key(part)
            k = child
        return k

    def value(self, path: str, name: str = "") -> str | None:
        """The text of a value, or None; the value named "" is the key's default."""
        k = self._key(path)
        v = k.values.get(name.lower()) if k else None
        return v[1] if v else None

    def subkeys(self, path: str) -> list[str]:
        k = self._key(path)
        return sorted((c.name for c in k.children.values()), key=str.lower) if k else []

    def runtime_library(self) -> str | None:
        """Where ``audiolib register`` recorded the runtime's C interface."""
        return self.value(RUNTIME_KEY, RUNTIME_VALUE)

    def classes(self) -> list[RegisteredClass]:
        """Every class registered under Classes\\CLSID, in identity order."""
        out = []
        for clsid in self.subkeys("Classes\\CLSID"):
            base = "Classes\\CLSID\\" + clsid
            out.append(RegisteredClass(clsid, self.value(base + "\\ProgID"),
                                       self.value(base + "\\VersionIndependentProgID"),
                                       self.value(base) or "", self.value(base + "\\InprocServer32")))
        return out

    def module_folders(self) -> list[str]:
        """The folders of the registered modules, each once, in class order."""
        seen: list[str] = []
        for c in self.classes():
            if c.module and os.path.dirname(c.module) not in seen:
                seen.append(os.path.dirname(c.module))
        return seen
