#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "settings/Parameters.h"
#include "settings/SettingsKeys.h"
#include "settings/SettingsRecord.h"

// Where the value of every settings key lands, as one table: a row per key of the key table,
// naming the key by its record field and saying once where its value is in force: a field of
// the Parameters, a field of a processing object the Processor names, the record the
// processor keeps (and who reads it there), or a rule of the settings bridge for the few
// values that take more than a copy. Applying a record and capturing the settings in force
// walk this table both ways. Immutable; start-up code and tests only.

namespace quorvane {

class Processor;

namespace landing_detail {
// The element of a field that may be an array (C array or std::array).
template <typename Whole> struct Element {
    using Type = Whole;
    static constexpr int size = 1;
};
template <typename T, std::size_t N> struct Element<T[N]> {
    using Type = T;
    static constexpr int size = static_cast<int>(N);
};
template <typename T, std::size_t N> struct Element<std::array<T, N>> {
    using Type = T;
    static constexpr int size = static_cast<int>(N);
};
template <typename Pointer> constexpr auto& Deref(Pointer& pointer) {
    return *pointer;
}
} // namespace landing_detail

// The Parameters field that holds a key's value in force (or, for a numbered key, its array):
// in force is the record's value plus offset (floats only; 0 for a plain copy).
template <typename T> struct ParameterRef {
    T& (*at)(Parameters&, int index) = nullptr;
    const T& (*read)(const Parameters&, int index) = nullptr;
    int size = 0; // elements: 1 for a single value
    float offset = 0.0f;
};

// The Parameters field parameters.*member, in force as the record's value plus offset.
template <auto member> constexpr auto InParameters(float offset = 0.0f) {
    using Whole = std::remove_cvref_t<decltype(std::declval<Parameters&>().*member)>;
    using Shape = landing_detail::Element<Whole>;
    using T = typename Shape::Type;
    ParameterRef<T> ref;
    ref.at = [](Parameters& parameters, int index) -> T& {
        if constexpr (Shape::size == 1) {
            (void)index;
            return parameters.*member;
        } else {
            return (parameters.*member)[static_cast<std::size_t>(index)];
        }
    };
    ref.read = [](const Parameters& parameters, int index) -> const T& {
        if constexpr (Shape::size == 1) {
            (void)index;
            return parameters.*member;
        } else {
            return (parameters.*member)[static_cast<std::size_t>(index)];
        }
    };
    ref.size = Shape::size;
    ref.offset = offset;
    return ref;
}

// A field of a processing object: the object, and the field's element for a record index.
// Where a conversion is given, it is applied both ways (the record's form and the object's
// agree on every value it leaves unchanged).
template <typename T> struct ObjectRef {
    T& (*at)(Processor&, int index) = nullptr;
    const T& (*read)(const Processor&, int index) = nullptr;
    const void* (*object)(const Processor&) = nullptr; // the processing object it lives in
    int size = 0;                                      // record elements it takes
    T (*convert)(T) = nullptr;                         // nullptr: a plain copy
};

// The field (processor.*object)->*path... of a processing object that a Processor member
// points to (a plain or an owning pointer); with `firstElement`, record element i lands in
// element firstElement + i of an array field, for `count` elements (0: the whole array).
template <auto object, int firstElement, int count, auto... path> constexpr auto InObjectArray() {
    using Object =
        std::remove_cvref_t<decltype(landing_detail::Deref(std::declval<Processor&>().*object))>;
    using Whole = std::remove_cvref_t<decltype((std::declval<Object&>().*....*path))>;
    using Shape = landing_detail::Element<Whole>;
    using T = typename Shape::Type;
    ObjectRef<T> ref;
    ref.at = [](Processor& processor, int index) -> T& {
        auto& field = (landing_detail::Deref(processor.*object).*....*path);
        if constexpr (Shape::size == 1) {
            (void)index;
            return field;
        } else {
            return field[static_cast<std::size_t>(firstElement + index)];
        }
    };
    ref.read = [](const Processor& processor, int index) -> const T& {
        const auto& field = (landing_detail::Deref(processor.*object).*....*path);
        if constexpr (Shape::size == 1) {
            (void)index;
            return field;
        } else {
            return field[static_cast<std::size_t>(firstElement + index)];
        }
    };
    ref.object = [](const Processor& processor) -> const void* {
        return &landing_detail::Deref(processor.*object);
    };
    ref.size = count > 0 ? count : Shape::size;
    return ref;
}
template <auto object, auto... path> constexpr auto InObject() {
    return InObjectArray<object, 0, 0, path...>();
}

// Who reads a value that stays in the record the processor keeps.
enum class KeptFor : std::uint8_t {
    RunLoop,     // the run loop's control server (file polling)
    LiveRun,     // the live run's sound devices
    Startup,     // the start-up configuration sets it
    WrittenBack, // nothing in this program: kept so that a written file keeps it
};
struct Kept {
    KeptFor readBy;
};

// Values that take more than a copy; the settings bridge states each rule once.
enum class LandingRule : std::uint8_t {
    PreEmphasis,       // "Pre-emphasize" and "Pre-emphasis time": on only at 50 or 75 us
    ChannelDelay,      // a disabled channel delay is 0 s; a delay in force means enabled
    FileText,          // only a file's texts are taken: the PS and RadioText scripts replace
                       // the encoder's, the poll file name the one the run loop reads
    VeryDeepBassLevel, // always 0 in force
    NotKept,           // read into the record only: nothing keeps it in force
};
struct Ruled {
    LandingRule rule;
};

using Destination = std::variant<ParameterRef<bool>, ParameterRef<int>, ParameterRef<float>,
                                 ObjectRef<bool>, ObjectRef<int>, ObjectRef<float>, Kept, Ruled>;

// One row: a key's record field and where its value lands.
struct SettingLanding {
    AnyFieldRef field;
    Destination to;
};

// The whole table, in the key table's order.
std::span<const SettingLanding> SettingLandings();

// The row-walking halves of applying and capturing: every Parameters and object row, the
// record's value into the field in force, or the value in force back into the record.
void LandRecord(const SettingsRecord& record, Processor& processor);
void CaptureLanded(const Processor& processor, SettingsRecord& record);
// The same for the rows that land in one processing object only.
void LandRecordIn(const SettingsRecord& record, Processor& processor, const void* object);

} // namespace quorvane
