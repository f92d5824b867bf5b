#pragma once
// The engines behind db.hpp, opened by db_open().
#include <memory>
#include <string>

#include "db.hpp"

namespace juvb {

std::unique_ptr<Db> open_sqlite(const std::string& path);
std::unique_ptr<Db> open_postgres(const std::string& url);

}  // namespace juvb
