// The classes of updater error texts.
#include <gtest/gtest.h>

#include "updater/errors.hpp"

namespace {

// Raw error texts go through classify_update_error, which must return the given lead, one of four
// fixed reasons and a full stop, whatever the letter case of the input.
TEST(UpdaterErrors, ClassesFollowTheOrderedWords) {
  const std::string no_connection = "нет связи с сервером обновлений";
  const std::string policy = "политика обновлений не принята";
  const std::string signature = "подпись обновления не подошла";
  const std::string unknown = "неизвестная ошибка";
  struct Case {
    const char* error;
    std::string expected;
  };
  // Several rows contain words of more than one class and so pin the order: connection words beat
  // policy, and policy beats signature. "policy signature does not match" is therefore a policy
  // failure, but "bad policy signature timed out" is a connection failure. Unmatched and empty
  // texts fall to the unknown reason.
  for (const Case& c : {
           Case{"error sending request for url (https://h/policy.json): policy signature", no_connection},
           Case{"policy signature does not match", policy},
           Case{"operation timed out after 20000 ms: https://h/policy.json", no_connection},
           Case{"bad policy signature timed out", no_connection},
           Case{"SIGNATURE VERIFICATION FAILED: bad", signature},
           Case{"server answered 404", no_connection},
           Case{"server answered with status code 500 for url (x)", no_connection},
           Case{"Failed to connect to host", no_connection},
           Case{"DNS lookup failed", no_connection},
           Case{"Could not fetch a valid release JSON from the remote", no_connection},
           Case{"installer digest does not match the signed POLICY", policy},
           Case{"policy response is too large", policy},
           Case{"something else entirely", unknown},
           Case{"", unknown},
       }) {
    EXPECT_EQ(vocarin::updater::classify_update_error("Не удалось проверить обновления", c.error),
              "Не удалось проверить обновления: " + c.expected + ".")
        << c.error;
  }
}

}  // namespace
