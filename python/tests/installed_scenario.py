"""The client as a user runs it after ``pip install`` and ``audiolib register``,
with nothing set but $AUDIOLIB_REGISTRY. Run by installed_test.py inside a
fresh virtual environment; argv[1] is the samples folder, argv[2] a folder
for the library file. Prints one line per step; exits non-zero on the first
failure."""

import os
import sys

import audiolib_automation
from audiolib_automation import AudioLibrary, AutomationError, Dispatch


def expect(what, got, wanted):
    if got != wanted:
        sys.exit("%s: got %r, wanted %r" % (what, got, wanted))
    print("ok: %s" % what)


def main():
    samples, work = sys.argv[1], sys.argv[2]
    print("package: %s %s" % (audiolib_automation.__version__, os.path.dirname(audiolib_automation.__file__)))
    where, origin = audiolib_automation.runtime_location()
    print("C interface: %s (%s)" % (where, origin))

    lib = Dispatch("TarnAudioLibrary2.AudioLibrary2")
    expect("created by name as the library object", isinstance(lib, AudioLibrary), True)
    lib.open(os.path.join(work, "library.db"))

    inserted = []
    with lib.on_insert_record(lambda: inserted.append(len(lib.Detail))):
        imported = lib.import_folder(samples)
    expect("one InsertRecord event per imported track", len(inserted), imported)
    expect("the import found the samples", imported >= 6, True)
    lib.commit()

    titles = [t.Title for t in lib.Detail.select("Genre.Name = 'Rock' order by Title")]
    expect("query and iterate", titles, ["Gravel", "Stone Road", "Tunnel"])
    rows = list(lib.Detail.select("Title = 'Tunnel'", as_dict=True))
    expect("a record as a dict", (len(rows), rows[0]["Artist"], rows[0]["Genre"]), (1, "Quiet Hours", "Rock"))

    with lib.transaction():
        for track in lib.Detail.select("Genre.Name = 'Rock'"):
            track.Rating = 5
            track.Update()
    expect("a committed transaction keeps its changes",
           {t.Rating for t in lib.Detail.select("Genre.Name = 'Rock'")}, {5})

    class Abandoned(Exception):
        pass

    try:
        with lib.transaction():
            for track in lib.Detail.select(""):
                track.Delete()
            raise Abandoned()
    except Abandoned:
        pass
    expect("a transaction that raised is rolled back", len(list(lib.Detail.select(""))), imported)

    try:
        lib.DBOpen()
        sys.exit("a call with a missing argument did not fail")
    except AutomationError as e:
        expect("errors carry the component's result code", e.code & 0xFFFFFFFF, 0x8002000E)

    lib.close()
    lib.release()
    print("done")


if __name__ == "__main__":
    main()
