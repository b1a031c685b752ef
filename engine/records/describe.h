// The describing API: a record class names its persistent members, one line
// per member; offset, size and type come from the member pointer itself.
//
//   struct Track {
//       oid Artist;
//       dbArray<oid> PlayList;
//       int32_t Year;
//       const char* Title;
//       static dbFieldDesc* describe() {
//           return dbDescribe<Track>()
//               .ref("Artist", &Track::Artist, &tblArtist, ixOrdered)
//               .ref("PlayList", &Track::PlayList, &tblPlayList)
//               .field("Year", &Track::Year)
//               .field("Title", &Track::Title, ixOrdered);
//       }
//   };
//   dbTableDesc tblTrack("tblTrack", nullptr, sizeof(Track), &Track::describe);
//
// The order of the calls is the declaration order: the order of the stored
// fields and of the Metatable row, independent of the member order.
//
// Member types and what they store as:
//   bool                      ftBool
//   int8_t int16_t int32_t int64_t (any signed integer of 1, 2, 4, 8 bytes)
//                             ftInt1 ftInt2 ftInt4 ftInt8
//   float double              ftReal4 ftReal8
//   const char*               ftString
//   oid (uint32_t)            ftReference; only through ref(), which names the target table
//   dbArray<E>                ftArray of any element type above except arrays;
//                             an array of references through ref()
//   dbRectangle               ftRectangle
//   unsigned char[N], char[N] ftRawBinary of N bytes
//   a class S with `static dbFieldDesc* describe()`
//                             ftStructure with S's described members as components
//
// The returned ring is owned by whoever receives it: normally the table
// descriptor whose describe function returned it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/records/dbarray.h"
#include "engine/records/fielddesc.h"

namespace dbDescribeDetail {

template <class T>
struct isArray : std::false_type {};
template <class E>
struct isArray<dbArray<E>> : std::true_type {
    using element = E;
};

template <class S>
concept describedStructure = requires {
    { S::describe() } -> std::convertible_to<dbFieldDesc*>;
};

template <class M>
constexpr bool isRaw = std::is_array_v<M> && std::extent_v<M> != 0 && std::rank_v<M> == 1 &&
                       (std::is_same_v<std::remove_extent_t<M>, unsigned char> ||
                        std::is_same_v<std::remove_extent_t<M>, char>);

template <class M>
constexpr bool isReference = std::is_same_v<M, oid>;

template <class M>
constexpr bool isSignedInt = std::is_integral_v<M> && std::is_signed_v<M> && !std::is_same_v<M, bool> &&
                             (sizeof(M) == 1 || sizeof(M) == 2 || sizeof(M) == 4 || sizeof(M) == 8);

template <class M>
constexpr bool isReal = std::is_same_v<M, float> || std::is_same_v<M, double>;

template <class M>
constexpr bool describable = std::is_same_v<M, bool> || isSignedInt<M> || isReal<M> ||
                             std::is_same_v<M, const char*> || isReference<M> ||
                             std::is_same_v<M, dbRectangle> || isRaw<M> || describedStructure<M>;

dbFieldDesc* makeStringElement();

inline void setSizes(dbFieldDesc* f, uint32_t type, uint32_t storedSize, uint32_t alignment) {
    f->storedType = f->objectType = type;
    f->storedSize = storedSize;
    f->alignment = alignment;
}

// Types a descriptor whose objectSize and objectOffset are already those of M.
template <class M>
void setType(dbFieldDesc* f, dbTableDesc* target) {
    f->objectSize = sizeof(M);
    f->objectAlignment = alignof(M);
    if constexpr (std::is_same_v<M, bool>) {
        setSizes(f, ftBool, 1, 1);
    } else if constexpr (isReference<M>) {
        setSizes(f, ftReference, 4, 4);
        f->targetTable = target;
    } else if constexpr (isSignedInt<M>) {
        constexpr uint32_t code = sizeof(M) == 1 ? ftInt1 : sizeof(M) == 2 ? ftInt2 : sizeof(M) == 4 ? ftInt4 : ftInt8;
        setSizes(f, code, sizeof(M), sizeof(M));
    } else if constexpr (std::is_same_v<M, float>) {
        setSizes(f, ftReal4, 4, 4);
    } else if constexpr (std::is_same_v<M, double>) {
        setSizes(f, ftReal8, 8, 8);
    } else if constexpr (std::is_same_v<M, const char*>) {
        setSizes(f, ftString, 8, 4);
        f->members = makeStringElement();
    } else if constexpr (std::is_same_v<M, dbRectangle>) {
        setSizes(f, ftRectangle, 16, 4);
    } else if constexpr (isRaw<M>) {
        setSizes(f, ftRawBinary, sizeof(M), 1);
    } else if constexpr (describedStructure<M>) {
        // Sizes and alignment of the stored structure come from the layout step.
        setSizes(f, ftStructure, 0, 1);
        f->members = M::describe();
    } else if constexpr (isArray<M>::value) {
        using E = typename isArray<M>::element;
        static_assert(describable<E>, "array elements must be of a describable type other than an array");
        setSizes(f, ftArray, 8, 4);
        f->arrayResize = &M::resizeCallback;
        dbFieldDesc* element = new dbFieldDesc("[]");
        element->objectOffset = 0;
        setType<E>(element, target);
        f->members = element;
    } else {
        static_assert(sizeof(M) == 0, "member type has no stored form");
    }
}

template <class C, class M>
uint32_t memberOffset(M C::*member) {
    // Address arithmetic on uninitialised storage: no C object is built or read.
    alignas(C) unsigned char probe[sizeof(C)];
    const C* object = reinterpret_cast<const C*>(probe);
    return static_cast<uint32_t>(reinterpret_cast<const unsigned char*>(&(object->*member)) - probe);
}

}  // namespace dbDescribeDetail

template <class C>
class dbDescribe {
public:
    // A member of any describable type but a reference (see ref()).
    template <class M>
    dbDescribe& field(const char* name, M C::*member, uint32_t indexFlags = 0) {
        static_assert(!dbDescribeDetail::isReference<M>, "a reference names its target table: use ref()");
        if constexpr (dbDescribeDetail::isArray<M>::value) {
            static_assert(!dbDescribeDetail::isReference<typename dbDescribeDetail::isArray<M>::element>,
                          "an array of references names its target table: use ref()");
        }
        return add<M>(name, member, indexFlags, nullptr, nullptr);
    }

    // A reference (oid) or an array of references into target; inverseName
    // names the field of target that holds the references back, if any.
    template <class M>
    dbDescribe& ref(const char* name, M C::*member, dbTableDesc* target, uint32_t indexFlags = 0,
                    const char* inverseName = nullptr) {
        if constexpr (dbDescribeDetail::isArray<M>::value) {
            static_assert(dbDescribeDetail::isReference<typename dbDescribeDetail::isArray<M>::element>,
                          "ref() takes an oid or a dbArray<oid> member");
        } else {
            static_assert(dbDescribeDetail::isReference<M>, "ref() takes an oid or a dbArray<oid> member");
        }
        return add<M>(name, member, indexFlags, inverseName, target);
    }

    // The ring in declaration order (null when nothing was described).
    dbFieldDesc* ring() const { return first_; }
    operator dbFieldDesc*() const { return first_; }

private:
    template <class M>
    dbDescribe& add(const char* name, M C::*member, uint32_t indexFlags, const char* inverseName,
                    dbTableDesc* target) {
        auto* f = new dbFieldDesc(name, dbDescribeDetail::memberOffset(member), sizeof(M), indexFlags,
                                  inverseName, nullptr);
        dbDescribeDetail::setType<M>(f, target);
        if (first_ == nullptr) {
            first_ = f;
        } else {
            first_->chain(f);
        }
        return *this;
    }

    dbFieldDesc* first_ = nullptr;
};
