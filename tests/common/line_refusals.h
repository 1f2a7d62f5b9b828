// The lines a group member-file loader refuses, as it tells them to its
// sink, each as "number:text:code".
#pragma once

#include "acl/list_rule.h"

#include <cstdint>
#include <string>
#include <vector>

struct LineRefusals {
    std::vector<std::string> lines;

    ListRuleLineSink Sink() { return ListRuleLineSink{Record, this}; }

    static void Record(void *user, uint32_t line, const char *text, int rc)
    {
        static_cast<LineRefusals *>(user)->lines.push_back(std::to_string(line) + ":" + text + ":" +
                                                           std::to_string(rc));
    }
};
