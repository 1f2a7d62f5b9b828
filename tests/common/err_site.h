// Test helper: checks that the calling thread's error record points at the place that detected the
// failure, by reading the module's source from the tree. The recorded line must hold the recording
// call itself (ERR_FAIL, ERR_SET or ERR_Set), and the nearest function head above it must be the
// recorded function. A record written inside a shared helper fails the first check; a copied
// literal naming some other function fails the second.
#pragma once

#include "base/err_utl.h"
#include "common/read_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef OVLY_SOURCE_DIR
#error "OVLY_SOURCE_DIR names the source tree whose files the records point into"
#endif

// `source` is the module's path below the tree's root, for example "apps/telnet_server.cpp".
inline testing::AssertionResult ErrRecordIsAtItsSite(const std::string &source)
{
    const ErrRecord *r = ERR_GetRecord();
    if (!r->function || r->line <= 0) return testing::AssertionFailure() << "no failure is recorded";
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(std::string(OVLY_SOURCE_DIR) + "/" + source));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const size_t at = static_cast<size_t>(r->line);
    if (at > lines.size()) return testing::AssertionFailure() << source << " has no line " << at;
    const std::string &site = lines[at - 1];
    if (site.find("ERR_FAIL(") == std::string::npos && site.find("ERR_SET(") == std::string::npos &&
        site.find("ERR_Set(") == std::string::npos)
        return testing::AssertionFailure() << source << ":" << at << " records nothing: " << site;
    // Function heads start in the first column; bodies, braces, comments and directives do not count.
    for (size_t i = at - 1; i-- > 0;) {
        const std::string &l = lines[i];
        if (l.empty() || l[0] == ' ' || l[0] == '\t' || l[0] == '{' || l[0] == '}' || l[0] == '/' || l[0] == '#')
            continue;
        if (l.find(std::string(r->function) + "(") != std::string::npos) return testing::AssertionSuccess();
        return testing::AssertionFailure() << source << ":" << at << " lies in " << l << ", not in " << r->function;
    }
    return testing::AssertionFailure() << source << ":" << at << " lies in no function";
}
