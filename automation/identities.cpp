// The fixed identities of the library objects, their interfaces and their
// type library.
#include "automation/interfaces.h"

// One family of identities: the last byte tells them apart.
#define AL_TARN_GUID(last) {0x2C6F4E18, 0x7B3A, 0x4D95, {0xA0, 0x4E, 0x61, 0xD2, 0x9B, 0x83, 0x15, last}}
const GUID LIBID_TarnAUDIOLIBRARY2Lib = AL_TARN_GUID(0x01);
const IID IID_IAudioLibrary2 = AL_TARN_GUID(0x10);
const IID IID_IGenre = AL_TARN_GUID(0x11);
const IID IID_IAlbum = AL_TARN_GUID(0x12);
const IID IID_IArtist = AL_TARN_GUID(0x13);
const IID IID_IDetail = AL_TARN_GUID(0x14);
const IID IID_IPlayList = AL_TARN_GUID(0x15);
const IID DIID__IAudioLibrary2Events = AL_TARN_GUID(0x16);
const CLSID CLSID_AudioLibrary2 = AL_TARN_GUID(0x20);
const CLSID CLSID_Genre = AL_TARN_GUID(0x21);
const CLSID CLSID_Album = AL_TARN_GUID(0x22);
const CLSID CLSID_Artist = AL_TARN_GUID(0x23);
const CLSID CLSID_Detail = AL_TARN_GUID(0x24);
const CLSID CLSID_PlayList = AL_TARN_GUID(0x25);
#undef AL_TARN_GUID
