#include "app.hpp"
#include "jwt.hpp"

namespace juvb {

void auth_install(App&, SoupServer*) {}

std::string make_anon_key(const std::string& secret) {
  return jwt_sign({{"iss", "juv-backend"}, {"role", "anon"}, {"iat", 1767225600}, {"exp", 4102444800}}, secret);
}

}  // namespace juvb
