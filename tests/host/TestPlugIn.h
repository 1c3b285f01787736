#pragma once

// A small plug-in class for exercising the principal and the host library: it registers one
// parameter of every kind and reports what the host's APIs gave it.
//
// Parameters: 1 custom, 10 popup ("a", "b", "c"; default 1), 20 toggle (default true),
// 30 float slider (0.5; 0 to 1; slider 0 to 1; delta 0.1), 40 int slider (5; 0 to 300;
// slider 0 to 100; delta 1), 50 group, 60 push button "crash", 61 push button "hang", end.
//
// pluginState is the text "10=<v>;20=<v>;30=<v>;40=<v>" of what the getters gave at the time
// asked, "-" where a getter failed. destinationImageRect fails with TestPlugInDomain 7 for an
// empty source list. Actions: "crash" ends the process with status 3, "hang" never
// returns, "nap" sleeps briefly; the last returns true. "idled:N" returns whether the service
// has told the instance N times that it went idle. "timecheck", sent at 3/2 s with toggle 20,
// returns whether the toggle reads at 6/4 s and not at 4/2 s.
inline constexpr const char* kTestPlugInClassName = "TestPlugIn";
inline constexpr const char* kUnlistedPlugInClassName = "UnlistedPlugIn";
inline constexpr const char* kTestPlugInErrorDomain = "TestPlugInDomain";

// Registers TestPlugIn and UnlistedPlugIn with the process's class table.
void registerTestPlugInClasses();
