/*
 * Installs one "C" locale object, made on the first call and never freed; if it cannot be made,
 * the calling thread's locale stays unchanged.
 */
#include "platform/thread_locale.hpp"

#include <clocale>

#include <locale.h>  // newlocale, uselocale

namespace orvane::platform {

void useClassicLocale() {
    static const locale_t classic = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (classic != static_cast<locale_t>(nullptr)) ::uselocale(classic);
}

}  // namespace orvane::platform
