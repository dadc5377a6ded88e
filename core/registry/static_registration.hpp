#pragma once
// Registration before main: the one form in which the built-in controller
// families, the virtual controller hosts and the plugin runtime add themselves
// to their registries. A registration file builds its record and names the
// call that registers it once:
//
//     ORVANE_REGISTER_BEFORE_MAIN(core::registerControllerType(etherDreamRegistration()));
//
// The call runs on the main thread while static objects are built; each
// registry takes its own lock. Programs link the file's library whole
// (orvane_link_registrars, in the order of ORVANE_PROGRAM_REGISTRARS), so the
// linker keeps it and link order is registration order. Header only: it adds
// no link dependency, so the host libraries use it too.

// Runs the expression once, before main, from a file-local constant.
#define ORVANE_REGISTER_BEFORE_MAIN(...) \
    [[maybe_unused]] static const bool ORVANE_REGISTRATION_NAME_(__LINE__) = ((__VA_ARGS__), true)

#define ORVANE_REGISTRATION_NAME_(line) ORVANE_REGISTRATION_JOIN_(orvaneRegisteredBeforeMain, line)
#define ORVANE_REGISTRATION_JOIN_(a, b) a##b
