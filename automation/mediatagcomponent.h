// The media-information component as an automation class of its own: the
// TagLib reader (mediatag/) behind a dual interface, served by its own shared
// object (libmediatagreader.so) with its own identities, type library and
// registration. The library object creates one by CLSID_MediaTagReader and
// calls it through the interface's table of methods.
//
// The operations stand in the order the library relies on; none reports
// failure (they return S_OK, with the values of mediatag/taglibreader.h).
// Texts come back as new BSTRs owned by the caller.
#pragma once

#include "platform/automation/interfaces.h"

namespace tagcomponent {

inline constexpr GUID LIBID_TarnMEDIATAGLib = {0x5E0B7C41, 0x92D3, 0x4A6F, {0xB1, 0x0E, 0x3C, 0x57, 0x8A, 0x21, 0x6D, 0x01}};
inline constexpr IID IID_IMediaTagReader = {0x5E0B7C41, 0x92D3, 0x4A6F, {0xB1, 0x0E, 0x3C, 0x57, 0x8A, 0x21, 0x6D, 0x02}};
inline constexpr CLSID CLSID_MediaTagReader = {0x5E0B7C41, 0x92D3, 0x4A6F, {0xB1, 0x0E, 0x3C, 0x57, 0x8A, 0x21, 0x6D, 0x03}};

struct IMediaTagReader : IDispatch {
    virtual HRESULT LoadFile(BSTR fileName) = 0;                                  // 1
    virtual HRESULT IsSupportedFile(BSTR fileName, VARIANT_BOOL* pVal) = 0;        // 2
    virtual HRESULT GetFrequency(LONG* pVal) = 0;                                 // 3
    virtual HRESULT GetBitrate(LONG* pVal) = 0;                                   // 4
    virtual HRESULT GetDuration(LONG* pVal) = 0;                                  // 5
    virtual HRESULT GetSize(LONG* pVal) = 0;                                      // 6
    virtual HRESULT GetSamples(LONG* pVal) = 0;                                   // 7
    virtual HRESULT GetChannels(LONG* pVal) = 0;                                  // 8
    virtual HRESULT GetBitsPerSample(LONG* pVal) = 0;                             // 9
    virtual HRESULT GetFormatTag(LONG* pVal) = 0;                                 // 10
    virtual HRESULT GetFormatString(BSTR* pVal) = 0;                              // 11
    virtual HRESULT GetAudioType(SHORT* pVal) = 0;                                // 12
    virtual HRESULT Configure(LONG value) = 0;                                    // 13
    virtual HRESULT GetAlbum(BSTR* pVal) = 0;                                     // 14
    virtual HRESULT GetArtist(BSTR* pVal) = 0;                                    // 15
    virtual HRESULT GetComments(BSTR* pVal) = 0;                                  // 16
    virtual HRESULT GetCopyright(BSTR* pVal) = 0;                                 // 17
    virtual HRESULT GetGenreNumber(SHORT* pVal) = 0;                              // 18
    virtual HRESULT GetTitle(BSTR* pVal) = 0;                                     // 19
    virtual HRESULT GetYear(LONG* pVal) = 0;                                      // 20
    virtual HRESULT GetURL(BSTR* pVal) = 0;                                       // 21
    virtual HRESULT GetTrackNumber(SHORT* pVal) = 0;                              // 22
    virtual HRESULT GetEncodedBy(BSTR* pVal) = 0;                                 // 23
    virtual HRESULT GetComposer(BSTR* pVal) = 0;                                  // 24
    virtual HRESULT GetOriginalArtist(BSTR* pVal) = 0;                            // 25
};

}  // namespace tagcomponent
