// The service principal in this process, driven over a socketpair with raw requests.
#include "fxplug/FxPrincipal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "FxServiceDispatcher.h"
#include "TestPlugIn.h"
#include "foundation/Bundle.h"
#include "fxplug/FxRemoteProtocol.h"
#include "iosurface/IOSurface.h"
#include "xpc/Channel.h"
#include "xpc/Connection.h"

namespace fxplug {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A bundle folder whose Info.plist lists TestPlugIn only.
class TestBundle {
 public:
  TestBundle() {
    // The process id in the folder name keeps test processes that run at the same time from
    // sharing a bundle.
    path_ = fs::temp_directory_path() / ("principal-" + std::to_string(::getpid()) + ".xpc");
    fs::create_directories(path_ / "Contents");
    // The second list entry has no class-name key, so TestPlugIn is the only class the list names.
    foundation::Dictionary info{
        {kPlugInListKey,
         foundation::Array{foundation::Dictionary{{kPlugInClassNameKey, kTestPlugInClassName}},
                           foundation::Dictionary{{"noClassName", true}}}}};
    EXPECT_TRUE(foundation::writePropertyList((path_ / "Contents/Info.plist").string(), info));
    bundle_ = foundation::Bundle::bundleWithPath(path_.string());
  }
  ~TestBundle() { fs::remove_all(path_); }
  const foundation::Bundle& bundle() const { return *bundle_; }

 private:
  fs::path path_;
  std::shared_ptr<foundation::Bundle> bundle_;
};

class Principal : public ::testing::Test {
 protected:
  // Registers the test classes and makes a channel pair. The host end gets a Connection, and the
  // service end is served by the principal on its own thread until the host closes.
  void SetUp() override {
    registerTestPlugInClasses();
    auto pair = xpc::Channel::createPair();
    ASSERT_TRUE(pair.ok());
    serviceEnd_ = std::move(pair.value().second);
    host_ = std::make_unique<xpc::Connection>(std::move(pair.value().first));
    principal_ = std::thread(
        [this] { outcome_.emplace(FxPrincipal::serveConnection(*serviceEnd_, bundle_.bundle())); });
  }
  // Joining here is needed because destroying a joinable std::thread terminates the process.
  void TearDown() override { closeHost(); }

  // Closes the host's end and waits for the principal to return.
  void closeHost() {
    // A test may already have closed the host, and then TearDown does nothing.
    if (!principal_.joinable()) return;
    host_->cancel();
    principal_.join();
  }

  foundation::Result<xpc::Dictionary> call(xpc::Dictionary request) {
    // The ten-second limit turns a principal that stops answering into a failed call instead of a
    // hung test.
    return host_->sendMessageWithReplySync(std::move(request), 10s);
  }
  std::int64_t createInstance() {
    auto reply =
        call({{kRequestKey, kCreateInstanceRequest}, {kClassNameKey, kTestPlugInClassName}});
    EXPECT_TRUE(reply.ok()) << reply.error().localizedDescription;
    // -1 stands for "no instance"; a request made with it then fails as an unknown instance.
    return reply.ok() ? xpc::dictionaryGetInt64(*reply, kInstanceKey).value_or(-1) : -1;
  }
  static xpc::Dictionary instanceRequest(const char* name, std::int64_t instance) {
    return {{kRequestKey, name}, {kInstanceKey, instance}};
  }
  // The test plug-in's state text for `values` at `time`.
  std::string stateText(std::int64_t instance, const FxParameterValues& values, CMTime time) {
    auto request = instanceRequest(kPluginStateRequest, instance);
    // Quality 2, the time and the values are sent with the request, since the principal keeps no
    // values between requests.
    request.emplace(kQualityKey, 2);
    request.emplace(kTimeKey, encodeTime(time));
    request.emplace(kParameterValuesKey, encodeParameterValues(values));
    auto reply = call(std::move(request));
    if (!reply.ok()) return "error: " + reply.error().localizedDescription;
    auto* data = xpc::dictionaryGet<xpc::Data>(*reply, kPluginStateKey);
    return data ? std::string(data->begin(), data->end()) : "no state";
  }

  // Members are destroyed in reverse order, so the bundle outlives the principal thread, which is
  // joined in TearDown anyway.
  TestBundle bundle_;
  std::unique_ptr<xpc::Channel> serviceEnd_;
  std::unique_ptr<xpc::Connection> host_;
  std::thread principal_;
  std::optional<foundation::Result<void>> outcome_;
};

// The ASSERT in this helper ends only the helper, not the calling test.
void expectRemoteError(const foundation::Result<xpc::Dictionary>& reply, FxRemoteError code) {
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().domain, kFxPlugErrorDomain);
  EXPECT_EQ(reply.error().code, static_cast<std::int64_t>(code))
      << reply.error().localizedDescription;
}

TEST_F(Principal, RecordsEveryRegistrationCallInOrderWithItsArguments) {
  auto instance = createInstance();
  auto reply = call(instanceRequest(kAddParametersRequest, instance));
  ASSERT_TRUE(reply.ok()) << reply.error().localizedDescription;
  auto* encoded = xpc::dictionaryGet<xpc::Array>(*reply, kParameterCallsKey);
  ASSERT_NE(encoded, nullptr);
  std::vector<FxParameterCall> calls;
  // Each array item is one registration call, decoded on its own.
  for (const auto& item : *encoded) {
    auto decoded = decodeParameterCall(&item);
    ASSERT_TRUE(decoded.ok()) << decoded.error().localizedDescription;
    calls.push_back(*decoded);
  }

  // Fields that make does not set keep their default values in both the decoded and the expected
  // calls.
  auto make = [](FxParameterKind kind, std::string name, std::uint32_t id, foundation::Value def,
                 FxParameterFlags flags = 0) {
    FxParameterCall call;
    call.kind = kind;
    call.name = std::move(name);
    call.parameterID = id;
    call.defaultValue = std::move(def);
    call.flags = flags;
    return call;
  };
  std::vector<FxParameterCall> expected;
  expected.push_back(make(FxParameterKind::Custom, "", 1,
                          foundation::Dictionary{{"k", foundation::Value(1)}}, 0x71));
  expected.push_back(make(FxParameterKind::PopupMenu, "Popup", 10, std::int64_t(1)));
  expected.back().menuEntries = {"a", "b", "c"};
  expected.push_back(make(FxParameterKind::ToggleButton, "Toggle", 20, true));
  expected.push_back(make(FxParameterKind::FloatSlider, "Float", 30, 0.5));
  expected.back().parameterMax = expected.back().sliderMax = 1;
  expected.back().delta = 0.1;
  expected.push_back(make(FxParameterKind::IntSlider, "Int", 40, std::int64_t(5)));
  expected.back().parameterMax = 300;
  expected.back().sliderMax = 100;
  expected.back().delta = 1;
  // The two push buttons lie between StartSubGroup and EndSubGroup; EndSubGroup has no name and ID
  // 0.
  expected.push_back(make(FxParameterKind::StartSubGroup, "Group", 50, {}));
  expected.push_back(make(FxParameterKind::PushButton, "Crash", 60, {}));
  expected.back().selector = "crash";
  expected.push_back(make(FxParameterKind::PushButton, "Hang", 61, {}));
  expected.back().selector = "hang";
  expected.push_back(make(FxParameterKind::EndSubGroup, "", 0, {}));
  // Vector equality also checks that the calls come in the order they were made.
  EXPECT_EQ(calls, expected);
}

TEST_F(Principal, GettersAnswerFromTheValuesSentWithTheRequest) {
  auto instance = createInstance();
  CMTime time = CMTimeMake(90, 60);
  FxParameterValues values{{10, std::int64_t(2)}, {20, false}, {30, 0.25}, {40, std::int64_t(300)}};
  // The text lists "ID=value" for parameters 10, 20, 30 and 40, joined by ';'; false shows as 0.
  EXPECT_EQ(stateText(instance, values, time), "10=2;20=0;30=0.25;40=300");
  // Nothing sent: every getter fails and writes nothing.
  EXPECT_EQ(stateText(instance, {}, time), "10=-;20=-;30=-;40=-;untouched");
  // Values of the previous request are not remembered.
  EXPECT_EQ(stateText(instance, {{30, 1.0}}, time), "10=-;20=-;30=1.0;40=-;untouched");
}

TEST_F(Principal, ValuesExistAtTheRequestTimeInAnyTimescaleOnly) {
  auto instance = createInstance();
  // The same timecheck request is sent once with value 20 and once without it; performed must
  // match whether it was sent.
  for (bool sent : {true, false}) {
    auto request = instanceRequest(kPerformActionRequest, instance);
    request.emplace(kSelectorKey, "timecheck");
    // 3/2 is 1.5 seconds.
    request.emplace(kTimeKey, encodeTime(CMTimeMake(3, 2)));
    request.emplace(kParameterValuesKey, encodeParameterValues(sent ? FxParameterValues{{20, true}}
                                                                    : FxParameterValues{}));
    auto reply = call(std::move(request));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(xpc::dictionaryGetBool(*reply, kPerformedKey), sent);
  }
}

TEST_F(Principal, ServesOnlyListedAndKnownClasses) {
  expectRemoteError(
      call({{kRequestKey, kCreateInstanceRequest}, {kClassNameKey, kUnlistedPlugInClassName}}),
      FxRemoteError::UnknownPlugInClass);
  expectRemoteError(call({{kRequestKey, kCreateInstanceRequest}, {kClassNameKey, "NoSuchClass"}}),
                    FxRemoteError::UnknownPlugInClass);
  // A request without a class name is malformed, which is a different error from naming an unknown
  // class.
  expectRemoteError(call({{kRequestKey, kCreateInstanceRequest}}), FxRemoteError::InvalidRequest);
}

TEST_F(Principal, RejectsBadRequestsWithErrorReplies) {
  auto instance = createInstance();
  struct Case {
    const char* what;
    xpc::Dictionary request;
    FxRemoteError expected;
  };
  const Case cases[] = {
      {"no request name", {{kInstanceKey, instance}}, FxRemoteError::InvalidRequest},
      {"unknown request", instanceRequest("frobnicate", instance), FxRemoteError::UnknownRequest},
      {"unknown instance", instanceRequest(kPropertiesRequest, 999),
       FxRemoteError::UnknownInstance},
      {"instance of the wrong kind",
       {{kRequestKey, kPropertiesRequest}, {kInstanceKey, "1"}},
       FxRemoteError::InvalidRequest},
      {"state without time",
       [&] {
         auto r = instanceRequest(kPluginStateRequest, instance);
         r.emplace(kQualityKey, 0);
         return r;
       }(),
       FxRemoteError::InvalidRequest},
      {"malformed parameter values",
       [&] {
         auto r = instanceRequest(kPluginStateRequest, instance);
         r.emplace(kQualityKey, 0);
         r.emplace(kTimeKey, encodeTime(CMTimeMake(0, 1)));
         // parameterID is a string here, so decoding the values fails.
         r.emplace(kParameterValuesKey, xpc::Array{xpc::Dictionary{{"parameterID", "x"}}});
         return r;
       }(),
       FxRemoteError::InvalidRequest},
      {"tile call without tiles", instanceRequest(kSourceTileRectRequest, instance),
       FxRemoteError::InvalidRequest},
  };
  // All cases go over one connection, which the final properties call shows is still usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectRemoteError(call(c.request), c.expected);
  }
  // The connection survives all of them.
  EXPECT_TRUE(call(instanceRequest(kPropertiesRequest, instance)).ok());
}

TEST_F(Principal, TileCallsAndPlugInFailures) {
  auto instance = createInstance();
  // The large 64-bit third field tests a value that does not fit in 63 bits.
  FxImageTile first{{0, 0, 1920, 1080}, {0, 0, 960, 540}, 0xFEDCBA9876543210ull, nullptr};
  FxImageTile second{{0, 0, 640, 480}, {0, 0, 640, 480}, 1, nullptr};
  auto tileRequest = [&](const char* name, std::vector<FxImageTile> sources) {
    auto r = instanceRequest(name, instance);
    r.emplace(kSourceImagesKey, encodeImageTiles(sources));
    r.emplace(kDestinationImageKey, encodeImageTile(second));
    r.emplace(kTimeKey, encodeTime(CMTimeMake(1, 24)));
    r.emplace(kPluginStateKey, xpc::Data(288));
    return r;
  };

  auto rect = call(tileRequest(kDestinationImageRectRequest, {first, second}));
  ASSERT_TRUE(rect.ok()) << rect.error().localizedDescription;
  // With two sources, the answer is the first source's first rect.
  EXPECT_EQ(*decodeRect(field(*rect, kRectKey)), first.imagePixelBounds);

  // There is one source, so index 0 is in range and 1 and 5 are not; every index still gets back
  // the destination tile rect it sent.
  for (std::int64_t index : {0, 1, 5}) {
    auto r = tileRequest(kSourceTileRectRequest, {first});
    r.emplace(kSourceImageIndexKey, index);
    r.emplace(kDestinationTileRectKey, encodeRect({10, 20, 30, 40}));
    auto tile = call(std::move(r));
    ASSERT_TRUE(tile.ok()) << tile.error().localizedDescription;
    EXPECT_EQ(*decodeRect(field(*tile, kRectKey)), (FxRect{10, 20, 30, 40}));
  }

  // The plug-in's own error object reaches the host unchanged.
  auto empty = call(tileRequest(kDestinationImageRectRequest, {}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().domain, kTestPlugInErrorDomain);
  EXPECT_EQ(empty.error().code, 7);
  EXPECT_EQ(empty.error().localizedDescription, "No source image.");
  // A failure without an error object still arrives as one.
  expectRemoteError(call(tileRequest(kRenderRequest, {first})), FxRemoteError::PlugInFailed);
}

// A surface the service could not map writable is refused when the request arrives, with the
// reason, before the plug-in sees the request; a good one reaches the plug-in.
TEST_F(Principal, RefusesSurfacesThatCannotBeWrittenAtTheCheck) {
  auto instance = createInstance();
  auto surface = iosurface::IOSurface::create(8, 4, iosurface::kPixelFormat32BGRA);
  ASSERT_TRUE(surface);
  // A sealed memfd as large as the surface, with `extra` seals added.
  auto sealedMemory = [&](unsigned extra) {
    xpc::UniqueFd fd(::memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(surface->allocSize())) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL | extra) != 0)
      return xpc::UniqueFd();
    return fd;
  };
  // Reopening the surface's own descriptor through /proc gives a read-only descriptor of the same
  // good memory.
  const std::string self = "/proc/self/fd/" + std::to_string(surface->fileDescriptor());
  struct Case {
    const char* what;
    xpc::UniqueFd fd;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"a good memfd", sealedMemory(0), nullptr},
      {"sealed against writing", sealedMemory(F_SEAL_WRITE),
       "An image tile's surface is sealed against writing."},
      {"sealed against future writes", sealedMemory(F_SEAL_FUTURE_WRITE),
       "An image tile's surface is sealed against writing."},
      {"a read-only descriptor of a good memfd",
       xpc::UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC)),
       "An image tile's surface is not open for both reading and writing."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.fd.valid());
    // The tile is encoded with the real surface, and then its descriptor is swapped for the case's
    // one.
    auto destination = encodeImageTile({{0, 0, 8, 4}, {0, 0, 8, 4}, 1, surface});
    (*destination.get<xpc::Dictionary>())[kSurfaceKey] = xpc::FileDescriptor(std::move(c.fd));
    auto request = instanceRequest(kRenderRequest, instance);
    request.emplace(kSourceImagesKey, xpc::Array{});
    request.emplace(kDestinationImageKey, std::move(destination));
    request.emplace(kTimeKey, encodeTime(CMTimeMake(1, 24)));
    request.emplace(kPluginStateKey, xpc::Data(288));
    auto reply = call(std::move(request));
    // An accepted surface reaches the test plug-in, whose render fails; PlugInFailed shows the
    // check let it through.
    if (!c.refusal) {
      expectRemoteError(reply, FxRemoteError::PlugInFailed);  // the test plug-in's render fails
      continue;
    }
    expectRemoteError(reply, FxRemoteError::InvalidRequest);
    // The check is needed because a failed ASSERT in expectRemoteError does not stop this test,
    // and error() must not be read from a good reply.
    if (!reply.ok()) {
      EXPECT_EQ(reply.error().localizedDescription, c.refusal);
    }
  }
}

TEST_F(Principal, PropertiesActionsAndRelease) {
  auto instance = createInstance();
  auto properties = call(instanceRequest(kPropertiesRequest, instance));
  ASSERT_TRUE(properties.ok());
  // The properties come back as an XPC object and are turned into a foundation value for
  // comparison.
  auto value = xpc::valueFromObject(*field(*properties, kPropertiesKey));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, foundation::Value(foundation::Dictionary{{"IsThreadSafe", true},
                                                             {"PixelTransformSupport", 3}}));

  // An unknown selector is not an error; the reply just says it was not performed.
  for (auto [selector, performed] : {std::pair{"nap", true}, std::pair{"unknown", false}}) {
    auto r = instanceRequest(kPerformActionRequest, instance);
    r.emplace(kSelectorKey, selector);
    auto reply = call(std::move(r));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(xpc::dictionaryGetBool(*reply, kPerformedKey), performed);
  }

  ASSERT_TRUE(call(instanceRequest(kReleaseInstanceRequest, instance)).ok());
  // After release, the instance is unknown both to further requests and to a second release.
  expectRemoteError(call(instanceRequest(kPropertiesRequest, instance)),
                    FxRemoteError::UnknownInstance);
  expectRemoteError(call(instanceRequest(kReleaseInstanceRequest, instance)),
                    FxRemoteError::UnknownInstance);
}

TEST_F(Principal, ConcurrentRequestsSeeOnlyTheirOwnValues) {
  std::int64_t instances[] = {createInstance(), createInstance()};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads each send 40 requests over the one connection, alternating between the two
  // instances. Each request's value v = t * 40 + i is unique (0 to 319) and also sets the time to
  // v/30.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::int64_t v = t * 40 + i;
        std::string got =
            stateText(instances[t % 2], {{40, v}, {20, t % 2 == 0}}, CMTimeMake(v, 30));
        // std::to_string of a bool prints 1 or 0, the same form the state text uses.
        std::string expected = "10=-;20=" + std::to_string(t % 2 == 0) +
                               ";30=-;40=" + std::to_string(v) + ";untouched";
        // Mismatches are counted in an atomic and checked after the join, rather than asserted
        // inside the threads.
        if (got != expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// A second after the last request has finished, every instance is told once that the service
// went idle, however long the spell lasts; the next request ends the spell, and the next spell
// tells them again. The dispatcher's clock is moved by hand.
TEST(IdleSpells, TellEveryInstanceOncePerSpell) {
  registerTestPlugInClasses();
  using Clock = FxServiceDispatcher::Clock;
  // The clock starts at the epoch and moves only when wait is called.
  std::atomic<Clock::time_point> now{Clock::time_point{}};
  FxServiceDispatcher dispatcher({kTestPlugInClassName}, [&] { return now.load(); });
  // Moves the clock forward and then calls timeMoved, so the dispatcher checks again how long it
  // has been idle.
  auto wait = [&](Clock::duration idle) {
    now = now.load() + idle;
    dispatcher.timeMoved();
  };
  std::vector<std::int64_t> instances;
  for (int i = 0; i < 2; ++i) {
    auto reply = dispatcher.dispatch(
        {{kRequestKey, kCreateInstanceRequest}, {kClassNameKey, kTestPlugInClassName}});
    ASSERT_TRUE(reply.ok()) << reply.error().localizedDescription;
    instances.push_back(xpc::dictionaryGetInt64(*reply, kInstanceKey).value_or(-1));
  }
  // Whether every instance has been told `times` times; itself a request, so it ends the spell.
  auto everyInstanceTold = [&](int times) {
    bool told = true;
    for (std::int64_t instance : instances) {
      auto reply = dispatcher.dispatch({{kRequestKey, kPerformActionRequest},
                                        {kInstanceKey, instance},
                                        {kSelectorKey, "idled:" + std::to_string(times)}});
      // Every instance must answer and report performed as true; one miss makes the result false.
      told = told && reply.ok() && xpc::dictionaryGetBool(*reply, kPerformedKey) == true;
    }
    return told;
  };
  EXPECT_TRUE(everyInstanceTold(0)) << "requests back to back";
  wait(999ms);
  // The call at 617 was a request, so this spell lasts only 999 ms and tells no one.
  EXPECT_TRUE(everyInstanceTold(0)) << "a spell just short of a second";
  wait(1s);
  // The call at 619 restarted the spell, so exactly one second has now passed.
  EXPECT_TRUE(everyInstanceTold(1)) << "a spell of a second";
  wait(1s);
  wait(1h);
  // After 621 the clock moves 1 s, which ends in a telling, and then one hour more; that hour adds
  // no second telling, so the count is 2.
  EXPECT_TRUE(everyInstanceTold(2)) << "a long spell, told once";
}

TEST_F(Principal, ReturnsWhenTheHostCloses) {
  createInstance();
  closeHost();
  // closeHost has joined the thread, so outcome_ can be read safely.
  ASSERT_TRUE(outcome_.has_value());
  EXPECT_TRUE(outcome_->ok());
}

// startServicePrincipal without a usable connection logs why and returns at once.
TEST(PrincipalStart, ReturnsWithoutAUsableConnection) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  const std::string pipeFD = std::to_string(pipes[0]);
  // The values are unset, empty, not a number, a number with trailing text, negative, a number
  // that is no open descriptor, and an open pipe that is no socket.
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "abc", "3x", "-1", "99999", pipeFD.c_str()}) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value)
      ::setenv(kServiceConnectionFDVariable, value, 1);
    else
      ::unsetenv(kServiceConnectionFDVariable);
    FxPrincipal::startServicePrincipal();
    // The variable is removed after every call, including when it was never set.
    EXPECT_EQ(std::getenv(kServiceConnectionFDVariable), nullptr);
  }
  // F_GETFD still working shows that the pipe's read end was left open.
  EXPECT_NE(::fcntl(pipes[0], F_GETFD), -1) << "a descriptor that is no socket was closed";
  ::close(pipes[0]);
  ::close(pipes[1]);
}

}  // namespace
}  // namespace fxplug
