#pragma once
// A throw-away identity known to the fuzz target and its corpus writer, nothing else.
namespace nolt::fuzz {
inline constexpr const char* kAgeFuzzKey = "AGE-SECRET-KEY-1HHSAXCTCMRH0N68RMLUECKYD2VQDY7PJ5FZHRTAEMEEMGRF6QUHQWQJ686";
}
