/*
 * Drives MattoraPlugIn against FakeHost. It checks the order and arguments of its thirteen
 * parameter registrations and which host APIs registration and state capture each depend on. It
 * also covers the reported properties, the output and source rectangles, state that ignores
 * quality, lookup of the class by name, one-time creation of the recognition menu entries under
 * concurrent first use, and fallback of untranslated strings. A global environment fixes the
 * language and bundle path before any test runs, so every expected label is the English one from
 * the real bundle tables.
 */
#include "MattoraPlugIn.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "FakeHost.h"
#include "ServiceBundle.h"
#include "fxplug/FxTileableEffect.h"

namespace {

// Every test here reads the real service bundle's tables in English.
class ServiceBundleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // LANGUAGE, LC_ALL and LC_MESSAGES outrank LANG in locale lookup, so they are cleared and LANG
    // alone decides the language.
    setenv("LANG", "en_US.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    foundation::Bundle::setMainBundlePathForTesting(MATTORA_SERVICE_BUNDLE_PATH);
  }
};
// Registered during static initialisation. gtest owns the environment and runs its SetUp before
// the first test.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new ServiceBundleEnvironment);

// Only the two pixel bounds are set; every other tile field keeps its default.
fxplug::FxImageTile tile(fxplug::FxRect image, fxplug::FxRect tileRect = {}) {
  fxplug::FxImageTile t;
  t.imagePixelBounds = image;
  t.tilePixelBounds = tileRect;
  return t;
}

TEST(MattoraPlugIn, RegistersThirteenCallsInOrder) {
  auto host = std::make_shared<FakeHost>();
  MattoraPlugIn plugin(host);
  foundation::Error error;
  ASSERT_TRUE(plugin.addParametersWithError(&error));

  // Each row is one expected call, in order. IDs appear out of numeric order (2006 before 2004),
  // so the test pins the registration order, not the ID order.
  struct Expected {
    const char* method;
    std::uint32_t id;
    const char* name;
    std::vector<double> numbers;
    fxplug::FxParameterFlags flags;
  } expected[] = {
      {"custom", 99, "", {}, 0x71},
      {"popup", 1001, "Recognition Type", {0}, 0},
      {"toggle", 2000, "Show Mask Only", {0}, 0},
      {"float", 2006, "Anti-Flicker Blur", {0, 0, 100, 0, 100, 0.1}, 0},
      {"float", 2004, "Thin Detail", {0, 0, 1, 0, 1, 0.05}, 0},
      {"float", 2005, "Thicken Detail", {0, 0, 1, 0, 1, 0.05}, 0},
      {"int", 2002, "Dilate Mask", {0, 0, 300, 0, 100, 1}, 0},
      {"int", 2003, "Erode Mask", {0, 0, 300, 0, 100, 1}, 0},
      {"float", 2001, "Mask Blur", {0, 0, 100, 0, 100, 0.1}, 0},
      {"group", 196, "More", {}, 0},
      {"button", 503, "Check for Updates", {}, 0},
      {"button", 504, "More Effects", {}, 0},
      {"endGroup", 0, "", {}, 0},
  };
  // Checked first and fatally, so the loop below never indexes past the expected table.
  ASSERT_EQ(host->calls.size(), std::size(expected));
  for (std::size_t i = 0; i < host->calls.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& call = host->calls[i];
    EXPECT_EQ(call.method, expected[i].method);
    EXPECT_EQ(call.parameterID, expected[i].id);
    EXPECT_EQ(call.name, expected[i].name);
    EXPECT_EQ(call.numbers, expected[i].numbers);
    EXPECT_EQ(call.flags, expected[i].flags);
  }
  // Menu entries and button selectors live in texts, which the table does not cover.
  EXPECT_EQ(host->calls[1].texts,
            (std::vector<std::string>{"Person", "Person v2", "Salient Subject"}));
  EXPECT_EQ(host->calls[10].texts, std::vector<std::string>{"to_UpdateManagerWin"});
  EXPECT_EQ(host->calls[11].texts, std::vector<std::string>{"more_excellent_app"});
}

TEST(MattoraPlugIn, FailsWithoutTheHostsAPIs) {
  struct Case {
    const char* name;
    bool hasManager, creation, retrieval, wrongObject;
    // The two outcomes are kept separate because, in the rows, losing creation stops only
    // registration and losing retrieval stops only state capture.
    bool registers, capturesState;
  } cases[] = {
      {"no manager", false, true, true, false, false, false},
      {"no creation API", true, false, true, false, false, true},
      {"no retrieval API", true, true, false, false, true, false},
      {"object serving neither", true, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    host->servesCreation = c.creation;
    host->servesRetrieval = c.retrieval;
    host->answersWithWrongObject = c.wrongObject;
    // A host is made even for the null case, so its calls can still be checked as empty.
    MattoraPlugIn plugin(c.hasManager ? host : nullptr);

    foundation::Error error;
    EXPECT_EQ(plugin.addParametersWithError(&error), c.registers);
    // An error domain is set exactly when registration fails.
    EXPECT_EQ(error.domain.empty(), c.registers);
    // A second call, now with no error out-pointer, must give the same answer.
    EXPECT_EQ(plugin.addParametersWithError(nullptr), c.registers);  // no error pointer: no crash
    if (!c.registers) {
      EXPECT_TRUE(host->calls.empty());
    }

    foundation::Error stateError;
    // Filled with three bytes beforehand, so a failed capture can be seen to leave it untouched; a
    // successful one writes the 288-byte image.
    foundation::Data state{1, 2, 3};
    EXPECT_EQ(plugin.pluginState(&state, {}, 0, &stateError), c.capturesState);
    EXPECT_EQ(state.size(), c.capturesState ? 288u : 3u);  // nothing stored on failure
    EXPECT_EQ(stateError.domain.empty(), c.capturesState);
    if (!c.capturesState) {
      EXPECT_EQ(stateError.domain, MattoraPlugIn::kErrorDomain);
    }
  }
}

TEST(MattoraPlugIn, NilPointersStoreNothingAndSucceed) {
  // All four calls get null out-pointers and return true without touching the host.
  MattoraPlugIn plugin(nullptr);  // even without a host: nothing is asked of it
  EXPECT_TRUE(plugin.pluginState(nullptr, {}, 0, nullptr));
  EXPECT_TRUE(plugin.properties(nullptr, nullptr));
  EXPECT_TRUE(plugin.destinationImageRect(nullptr, {}, {}, std::nullopt, {}, nullptr));
  EXPECT_TRUE(plugin.sourceTileRect(nullptr, 0, {}, {}, {}, std::nullopt, {}, nullptr));
}

TEST(MattoraPlugIn, Properties) {
  MattoraPlugIn plugin(nullptr);
  foundation::Dictionary properties;
  ASSERT_TRUE(plugin.properties(&properties, nullptr));
  // Exactly four keys, so any extra property fails the test.
  EXPECT_EQ(properties.size(), 4u);
  EXPECT_EQ(properties.at("IsThreadSafe"), foundation::Value(true));
  EXPECT_EQ(properties.at("MayRemapTime"), foundation::Value(false));
  EXPECT_EQ(properties.at("PixelTransformSupport"), foundation::Value(3));
  EXPECT_EQ(properties.at("VariesWhenParamsAreStatic"), foundation::Value(false));
}

TEST(MattoraPlugIn, OutputRectangleIsTheFirstSourcesBounds) {
  MattoraPlugIn plugin(nullptr);
  fxplug::FxRect out{};
  // Two sources with different bounds: the output takes the first one's, including its negative
  // origin.
  std::vector<fxplug::FxImageTile> sources{tile({-10, -20, 1910, 1060}), tile({0, 0, 640, 480})};
  ASSERT_TRUE(
      plugin.destinationImageRect(&out, sources, tile({0, 0, 1, 1}), std::nullopt, {}, nullptr));
  EXPECT_EQ(out, (fxplug::FxRect{-10, -20, 1910, 1060}));

  foundation::Error error;
  fxplug::FxRect untouched{1, 2, 3, 4};
  // With no sources the call fails, leaves out unchanged and sets the no-source error code.
  EXPECT_FALSE(plugin.destinationImageRect(&untouched, {}, {}, std::nullopt, {}, &error));
  EXPECT_EQ(untouched, (fxplug::FxRect{1, 2, 3, 4}));
  EXPECT_EQ(error.code, MattoraPlugIn::kErrorNoSourceImage);
}

TEST(MattoraPlugIn, SourceTileIsTheDestinationTile) {
  MattoraPlugIn plugin(nullptr);
  const fxplug::FxRect destination{512, 256, 1024, 512};
  // Indexes 0, 1 and 5 all give the destination tile, so the source index is not checked against a
  // count of inputs.
  for (std::uint32_t index : {0u, 1u, 5u}) {
    SCOPED_TRACE(index);
    fxplug::FxRect out{};
    ASSERT_TRUE(plugin.sourceTileRect(&out, index, {}, destination, {}, std::nullopt, {}, nullptr));
    EXPECT_EQ(out, destination);
  }
}

TEST(MattoraPlugIn, StateIgnoresQuality) {
  auto host = std::make_shared<FakeHost>();
  host->values = {{2001, 2.5}, {2000, true}};
  MattoraPlugIn plugin(host);
  foundation::Data reference;
  ASSERT_TRUE(plugin.pluginState(&reference, {}, fxplug::kFxQuality_LOW, nullptr));
  // 77 lies outside the named qualities, yet it still gives the same bytes as low quality.
  for (fxplug::FxQuality quality : {fxplug::kFxQuality_MEDIUM, fxplug::kFxQuality_HIGH, 77u}) {
    foundation::Data state;
    ASSERT_TRUE(plugin.pluginState(&state, {}, quality, nullptr));
    EXPECT_EQ(state, reference);
  }
}

TEST(MattoraPlugIn, ClassIsFoundByName) {
  const auto* factory = fxplug::plugInClassNamed("MattoraPlugIn");
  ASSERT_NE(factory, nullptr);
  // The factory is called with a null host, which the plugin accepts.
  auto instance = (*factory)(nullptr);
  EXPECT_NE(dynamic_cast<MattoraPlugIn*>(instance.get()), nullptr);
  EXPECT_EQ(fxplug::plugInClassNamed("NoSuchPlugIn"), nullptr);
}

// Eight threads, released at once, take the entries; exits 0 when all got the one list.
[[noreturn]] void takeEntriesFromEightThreadsAndExit() {
  constexpr int kThreads = 8;
  std::vector<const std::vector<std::string>*> seen(kThreads);
  // Every thread waits at the latch until all eight have arrived, so their first calls start
  // together.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, &start, i] {
      start.arrive_and_wait();
      // The address of the returned list is kept, so equal addresses later mean one shared object.
      seen[i] = &recognitionTypeEntries();
    });
  for (auto& t : threads) t.join();
  const bool one =
      std::all_of(seen.begin(), seen.end(), [&](const auto* list) { return list == seen.front(); });
  const bool texts =
      *seen.front() == std::vector<std::string>{"Person", "Person v2", "Salient Subject"};
  // The death-test child reports through its exit status; 0 needs both one shared list and the
  // expected entries.
  std::exit(one && texts ? 0 : 1);
}

// Other tests of this program make the entries; the "threadsafe" death-test style runs this
// one alone in a fresh process, where the eight threads are the first use.
TEST(RecognitionTypeEntries, MadeOnceForConcurrentFirstUse) {
  // Set before EXPECT_EXIT so the child is a fresh run of the program, where the function below is
  // the first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(takeEntriesFromEightThreadsAndExit(), ::testing::ExitedWithCode(0), "");
}

TEST(ServiceStrings, KeyWithoutTranslationIsShownAsItself) {
  // A key with no table entry comes back unchanged, while the second key has an English entry.
  EXPECT_EQ(localizedServiceString("没有翻译的键"), "没有翻译的键");
  EXPECT_EQ(localizedServiceString("人v2"), "Person v2");
}

}  // namespace
