#pragma once
// The texts that the retry dialog's on-screen checks show: a short host, a
// hyphenated one and the longest host name there is, with the errors that
// libcurl gives for each.

#include <vector>

#include "platform/text.h"

struct TRetryDialogCase {
  const char* name;  // a file name's part
  Text status;
  Text error;
};

// 253 characters: labels of 63 and a dot.
inline Text LongestHostName() {
  const Text label(63, u'a');
  return label + u"." + label + u"." + label + u"." + Text(61, u'b');
}

inline Text CountdownText(const Text& host, const Text& port, int seconds) {
  return u"Unable to connect to ondaro server at " + host + u":" + port + u". Trying again in " + ToText(seconds) +
         u" seconds.";
}

inline std::vector<TRetryDialogCase> RetryDialogCases() {
  const Text hyphenated = u"ondaro-updates.branch-office.example.com";
  return {
      {"short_host", CountdownText(u"127.0.0.1", u"8080", 60), u"Error: Couldn't connect to server"},
      {"hyphenated_host", CountdownText(hyphenated, u"8080", 57),
       u"Error: Could not resolve host: " + hyphenated},
      {"longest_host", CountdownText(LongestHostName(), u"65535", 60),
       u"Error: Could not resolve host: " + LongestHostName()},
  };
}
