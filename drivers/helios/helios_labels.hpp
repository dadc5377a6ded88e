#pragma once
// Labels and ids of Helios devices: the label built from product, serial and
// USB path, the rename choice for an empty or duplicated stored name, and the
// unique id slugged from a label. Pure text functions.

#include <cstddef>
#include <set>
#include <string>

namespace orvane::helios {

inline constexpr std::size_t kMaxLabel = 30;

std::string digitsOnly(const std::string& text);
std::string alnumOnly(const std::string& text);
std::string toLowerCopy(const std::string& text);
bool containsIgnoreCase(const std::string& text, const std::string& needle);
std::string slugify(const std::string& text);

std::string pathDigits(const std::string& path, std::size_t width);
std::string buildLabel(const std::string& product, const std::string& serial, const std::string& usbPath);
std::string makeDefaultLabel(std::size_t index);
std::string numberedLabel(std::size_t index, const std::string& builtLabel, std::size_t k);
std::string chooseRenameLabel(std::size_t index, const std::string& builtLabel, const std::string& requestedLabel,
                              const std::set<std::string>& usedLabels);
// Adds the id to `usedIds`.
std::string makeUniqueId(const std::string& label, std::size_t index, std::set<std::string>& usedIds);

}  // namespace orvane::helios
