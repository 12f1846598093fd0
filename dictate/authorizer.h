// Authorizer: the interface that answers whether speech recognition is allowed.
#pragma once

#include <functional>

namespace kivo {

// The answer to a request for speech recognition; only `authorized` lets
// dictation go ahead.
enum class AuthorizationStatus { notDetermined = 0, denied = 1, restricted = 2, authorized = 3 };

class Authorizer {
 public:
  virtual ~Authorizer() = default;

  // Asks whether this user allows speech recognition. `answer` is called
  // once, on a thread of the authoriser's choosing.
  virtual void requestAuthorization(std::function<void(AuthorizationStatus)> answer) = 0;
};

}  // namespace kivo
