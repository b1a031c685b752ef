"""Late-bound automation objects: members by name, events as callbacks.

A name is resolved to its dispid once per object. Reading an attribute asks
for the property; when the name is a method instead, a callable is
returned. Objects whose interface has a Pythonic class (see
``interface_class``) come back as that class, which adds PEP 8 methods and
keeps every member of the object reachable by its own name.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Callable, TypeVar

from ._runtime import AutomationError, EventHandler, Value, check, failure, runtime, take_string

__all__ = ["Dispatch", "Connection", "interface_class"]

_AL_EMPTY, _AL_INT, _AL_BOOL, _AL_STRING, _AL_OBJECT = 0, 1, 2, 3, 4
_AL_METHOD, _AL_PROPERTYGET, _AL_PROPERTYPUT = 1, 2, 4
_DISP_E_MEMBERNOTFOUND = -2147352573  # 0x80020003
_E_POINTER = -2147467261  # 0x80004003
_E_FAIL = -2147467259  # 0x80004005

_classes: dict[str, type["Dispatch"]] = {}
_names_cache: dict[tuple[str, str], tuple[str, ...]] = {}
# Exceptions raised by event handlers on this thread, raised again by the
# call that fired the event once it returns.
_pending = threading.local()

D = TypeVar("D", bound="type[Dispatch]")


def interface_class(interface: str) -> Callable[[D], D]:
    """Class decorator: objects whose interface is named ``interface`` (as
    the type information names it, e.g. "IDetail") are made as this class."""

    def register(cls: D) -> D:
        _classes[interface] = cls
        return cls

    return register


def _to_value(x: Any, keep: list) -> Value:
    v = Value(_AL_EMPTY, 0, None, None)
    if x is None:
        pass
    elif isinstance(x, bool):
        v.kind, v.i = _AL_BOOL, 1 if x else 0
    elif isinstance(x, int):
        if not -2**31 <= x < 2**31:
            raise OverflowError("%d does not fit a 32-bit long" % x)
        v.kind, v.i = _AL_INT, x
    elif isinstance(x, str):
        b = ctypes.create_string_buffer(x.encode("utf-8", "surrogatepass"))
        keep.append(b)
        v.kind, v.s = _AL_STRING, ctypes.cast(b, ctypes.c_void_p).value
    elif isinstance(x, Dispatch):
        v.kind, v.object = _AL_OBJECT, x._ptr
    else:
        raise TypeError("cannot pass %s to an automation member" % type(x).__name__)
    return v


def _from_value(lib: ctypes.CDLL, v: Value) -> Any:
    """The Python value of v; takes over what v holds."""
    try:
        if v.kind == _AL_INT:
            return v.i
        if v.kind == _AL_BOOL:
            return bool(v.i)
        if v.kind == _AL_STRING:
            return ctypes.string_at(v.s).decode("utf-8") if v.s else ""
        if v.kind == _AL_OBJECT:
            if not v.object:
                return None
            obj = Dispatch._wrap(v.object)
            v.object = None  # the reference now belongs to obj
            v.kind = _AL_EMPTY
            return obj
        return None
    finally:
        lib.al_value_clear(ctypes.byref(v))


def _names(lib: ctypes.CDLL, fn_name: str, obj: "Dispatch") -> tuple[str, ...]:
    """A '\\n'-terminated list from the C interface, cached per interface."""
    key = (fn_name, obj._interface)
    if key not in _names_cache:
        text = ctypes.c_void_p()
        check(lib, fn_name, getattr(lib, fn_name)(obj._ptr, ctypes.byref(text)))
        names = tuple(n for n in take_string(lib, text).split("\n") if n)
        if not obj._interface:
            return names  # nameless interfaces cannot share a cache entry
        _names_cache[key] = names
    return _names_cache[key]


class Dispatch:
    """An automation object, created by class name (``"TarnAudioLibrary2.AudioLibrary2"``)
    or braced class identity, or handed out by a member of another object.

    ``obj.Name`` reads a property, ``obj.Name = x`` writes it, ``obj.Method(args)``
    calls a method and returns its out value. A failing call raises
    AutomationError with the component's result code and message; an unknown
    name raises AttributeError.
    """

    _ptr: int | None
    _interface: str

    def __new__(cls, name: str) -> "Dispatch":
        lib = runtime()
        ptr = ctypes.c_void_p()
        code = lib.al_create(name.encode("utf-8"), ctypes.byref(ptr))
        if code < 0:
            err = failure(lib, "creating " + name, code)
            err.args = (str(err) + "; is it registered? run audiolib register",)
            raise err
        return cls._wrap(ptr.value)

    def __init__(self, name: str) -> None:
        pass  # made by __new__

    @classmethod
    def _wrap(cls, ptr: int) -> "Dispatch":
        """An object for an interface pointer whose reference it takes over,
        of the class registered for its interface (else of cls, and of cls
        too when cls derives from that class)."""
        lib = runtime()
        text = ctypes.c_void_p()
        interface = take_string(lib, text) if lib.al_get_type_name(ptr, ctypes.byref(text)) >= 0 else ""
        made = _classes.get(interface, cls)
        if issubclass(cls, made):
            made = cls  # a subclass the caller asked for
        obj = object.__new__(made)
        object.__setattr__(obj, "_ptr", ptr)
        object.__setattr__(obj, "_interface", interface)
        object.__setattr__(obj, "_ids", {})
        object.__setattr__(obj, "_connections", [])
        return obj

    @property
    def interface_name(self) -> str:
        """The name of the object's interface ("IDetail"), or "" when it has no type information."""
        return self._interface

    def release(self) -> None:
        """Disconnects its event handlers and releases the object now rather
        than when it is collected. Calls through it fail afterwards."""
        for c in list(self._connections):
            c.close()
        if self._ptr:
            runtime().al_release(self._ptr)
            object.__setattr__(self, "_ptr", None)

    def __del__(self) -> None:
        try:
            self.release()
        except Exception:
            pass

    def __enter__(self) -> "Dispatch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Dispatch) and self._ptr == other._ptr

    def __hash__(self) -> int:
        return hash(self._ptr)

    def _id(self, name: str) -> int:
        ids = self._ids
        if name not in ids:
            if not self._ptr:
                raise AutomationError(name, _E_POINTER, "the object was released")
            lib = runtime()
            dispid = ctypes.c_int32()
            code = lib.al_get_id(self._ptr, name.encode("utf-8"), ctypes.byref(dispid))
            if code < 0:
                raise AttributeError("%s has no member %s" % (self._interface or "the object", name)) \
                    from failure(lib, name, code)
            ids[name] = dispid.value
        return ids[name]

    def _invoke(self, name: str, flags: int, args: tuple) -> tuple[int, Any]:
        lib = runtime()
        dispid = self._id(name)
        keep: list = []
        values = (Value * max(len(args), 1))(*[_to_value(a, keep) for a in args])
        result = Value(_AL_EMPTY, 0, None, None)
        code = lib.al_invoke(self._ptr, dispid, flags, values, len(args), ctypes.byref(result))
        if code < 0:
            err = failure(lib, name, code)
            lib.al_value_clear(ctypes.byref(result))
            _raise_pending()
            return code, err
        value = _from_value(lib, result)
        _raise_pending()
        return code, value

    def _call(self, name: str, *args: Any) -> Any:
        code, value = self._invoke(name, _AL_METHOD, args)
        if code < 0:
            raise value
        return value

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        self._id(name)
        code, value = self._invoke(name, _AL_PROPERTYGET, ())
        if code == _DISP_E_MEMBERNOTFOUND:
            return _Method(self, name)
        if code < 0:
            raise value
        return value

    def __setattr__(self, name: str, value: Any) -> None:
        if name.startswith("_") or hasattr(type(self), name):
            raise AttributeError("cannot set %s" % name)
        code, err = self._invoke(name, _AL_PROPERTYPUT, (value,))
        if code < 0:
            raise err

    def property_names(self) -> tuple[str, ...]:
        """The properties that read a plain value, in the order of the type information."""
        return _names(runtime(), "al_get_property_names", self)

    def event_names(self) -> tuple[str, ...]:
        """The events its connection point sends (empty when it sends none)."""
        try:
            return _names(runtime(), "al_get_event_names", self)
        except AutomationError:
            return ()

    def connect(self, **handlers: Callable[..., Any]) -> "Connection":
        """Calls ``handlers[event]`` for each event the object sends, with the
        event's arguments: ``obj.connect(InsertRecord=on_insert)``. Events
        without a handler are ignored. The connection lasts until it is
        closed or the object is released; an exception raised by a handler
        is raised again by the call that made the object send the event."""
        known = {n.lower(): n for n in self.event_names()}
        for name in handlers:
            if name.lower() not in known:
                raise AttributeError("%s sends no event %s (it sends: %s)"
                                     % (self._interface or "the object", name, ", ".join(known.values()) or "none"))
        return Connection(self, {k.lower(): v for k, v in handlers.items()})

    def __repr__(self) -> str:
        return "<%s %s 0x%x>" % (type(self).__name__, self._interface or "?", self._ptr or 0)


def _raise_pending() -> None:
    errors = getattr(_pending, "errors", None)
    if errors:
        _pending.errors = []
        raise errors[0]


class Connection:
    """Event handlers connected to an object's connection point. Close it
    (or use it as a context manager) to stop the calls."""

    def __init__(self, obj: Dispatch, handlers: dict[str, Callable[..., Any]]):
        lib = runtime()
        self._handlers = handlers
        self._obj: Dispatch | None = obj
        self._trampoline = EventHandler(self._deliver)  # kept alive while connected
        handle = ctypes.c_void_p()
        check(lib, "connecting to the events", lib.al_connect(obj._ptr, self._trampoline, None, ctypes.byref(handle)))
        self._handle: int | None = handle.value
        obj._connections.append(self)

    def _deliver(self, _context: int, name: bytes, _dispid: int, args: Any, count: int) -> int:
        handler = self._handlers.get((name or b"").decode("utf-8").lower())
        if handler is None:
            return 0
        try:
            lib = runtime()
            values = []
            for k in range(count):
                v = Value(args[k].kind, args[k].i, args[k].s, args[k].object)
                values.append(_copy_argument(lib, v))
            handler(*values)
            return 0
        except BaseException as e:  # noqa: B902 - handed to the caller's thread
            if not hasattr(_pending, "errors"):
                _pending.errors = []
            _pending.errors.append(e)
            return _E_FAIL

    @property
    def connected(self) -> bool:
        return self._handle is not None

    def close(self) -> None:
        """Disconnects; no handler is called after this returns."""
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        obj, self._obj = self._obj, None
        if obj is not None and self in obj._connections:
            obj._connections.remove(self)
        check(runtime(), "disconnecting from the events", runtime().al_disconnect(handle))

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _copy_argument(lib: ctypes.CDLL, v: Value) -> Any:
    """An event argument belongs to the sink: copy it before converting."""
    if v.kind == _AL_STRING:
        return ctypes.string_at(v.s).decode("utf-8") if v.s else ""
    if v.kind == _AL_OBJECT:
        if not v.object:
            return None
        lib.al_add_ref(v.object)
        return Dispatch._wrap(v.object)
    return _from_value(lib, Value(v.kind, v.i, None, None))


class _Method:
    def __init__(self, obj: Dispatch, name: str):
        self._obj, self._name = obj, name

    def __call__(self, *args: Any) -> Any:
        return self._obj._call(self._name, *args)

    def __repr__(self) -> str:
        return "<method %s of %r>" % (self._name, self._obj)
