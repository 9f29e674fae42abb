// The directory's name record (directory/name_record.h), as a user who can
// write the socket's folder, or a crash mid-write, could leave it.
//
// Input layout: the bytes of the record file, whole.
//
// Checks: parse never reads past its input; a record it takes holds only
// valid names, each once, with pids above 0, and writes back to a text
// that parses to the same entries; a refused one leaves no entry and says
// why.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "directory/name_record.h"
#include "directory/registry.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestle;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<NameRecord::Entry> entries;
    const char* why = nullptr;
    if (!NameRecord::parse(text, &entries, &why)) {
        FUZZ_CHECK(entries.empty(), "a refused record left entries");
        FUZZ_CHECK(why != nullptr, "a refused record without a reason");
        return 0;
    }
    std::set<std::u16string> seen;
    for (const NameRecord::Entry& entry : entries) {
        FUZZ_CHECK(isValidServiceName(entry.name), "an invalid name taken");
        FUZZ_CHECK(entry.holder.pid > 0, "a pid of 0 or less taken");
        FUZZ_CHECK(seen.insert(std::u16string(entry.name.view())).second, "a name taken twice");
    }
    size_t leftOut = 0;
    const std::string again = NameRecord::format(entries, SIZE_MAX, &leftOut);
    FUZZ_CHECK(leftOut == 0, "a record that fits left names out");
    std::vector<NameRecord::Entry> back;
    FUZZ_CHECK(NameRecord::parse(again, &back, &why), "what was written does not read back");
    FUZZ_CHECK(back.size() == entries.size(), "read back with another count");
    for (size_t i = 0; i < back.size(); ++i) {
        FUZZ_CHECK(back[i].name == entries[i].name && back[i].holder == entries[i].holder,
                   "read back otherwise");
    }
    return 0;
}
