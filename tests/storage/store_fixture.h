#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/database.h"
#include "storage/store.h"
#include "tests/storage/temp_dir.h"

namespace sondaline::testing_support {

// A Store on a fresh database file with a clock the test moves by hand.
class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dbPath_ = path("sondaline.db");
    ASSERT_TRUE(store_.open(dbPath_));
  }
  void TearDown() override {
    store_.close();
    TempDirTest::TearDown();
  }
  // A second connection for changes the Store cannot make itself.
  void rawExec(const std::string& sql) {
    Database raw;
    ASSERT_TRUE(raw.open(dbPath_));
    ASSERT_TRUE(raw.exec(sql)) << sql;
  }

  int64_t now_ = 1'700'000'000;
  Store store_{[this] { return now_; }};
  std::string dbPath_;
};

}  // namespace sondaline::testing_support
