// What the learn dialog is shown while a program's servers are learned: the
// view of the job, the rows of the traced addresses, the choice of processes
// to listen to and the texts of each failure. The job itself runs in the
// desktop program; this part holds the rules that need no App.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "learn/watch.h"

namespace velmo::learn {

// JSON: "addr", "proto", "packets", "skip", "why" (omitted when empty).
struct FoundView {
  std::string Addr;
  std::string Proto;  // "UDP" or "TCP"
  std::int64_t Packets = 0;
  bool Skip = false;
  std::string Why;
  friend bool operator==(const FoundView&, const FoundView&) = default;
};

// JSON: "id", "city", "ms", "measured".
struct ExitView {
  std::string ID;
  std::string City;
  double Ms = 0;
  bool Measured = false;
  friend bool operator==(const ExitView&, const ExitView&) = default;
};

// JSON: "state", "process", "name", "kind", "left", "found", "game" (omitted
// when empty), "exits", "best" (omitted when empty), "nets", "error" (omitted
// when empty). Lists are never null.
struct LearnView {
  std::string State;  // "listen", "wait", "send", "measure", "done", "error"; empty: no job
  std::string Process;
  std::string Name;
  std::string Kind;  // "game" or "app"
  std::int64_t Left = 0;
  std::vector<FoundView> Found;
  std::string Game;
  std::vector<ExitView> Exits;
  std::string Best;
  std::int64_t Nets = 0;
  std::string Error;
  friend bool operator==(const LearnView&, const LearnView&) = default;
};

// JSON: "exe", "name", "udp", "tcp", "game" (omitted when empty).
struct ProcView {
  std::string Exe;
  std::string Name;
  std::int64_t UDP = 0;
  std::int64_t TCP = 0;
  std::string Game;
  friend bool operator==(const ProcView&, const ProcView&) = default;
};

inline constexpr int kListenSeconds = 20;
inline constexpr std::size_t kMaxFoundViews = 12;

// The texts of the job's failures.
namespace learntext {
inline constexpr std::string_view kNeverStarted = "Игра так и не запустилась. Запустите её и попробуйте ещё раз";
inline constexpr std::string_view kClosed = "Игра закрылась, пока мы слушали. Запустите её и попробуйте ещё раз";
inline constexpr std::string_view kAdmin =
    "Windows не дала слушать трафик: запустите Velmo от имени администратора";
inline constexpr std::string_view kTraceFailed = "Не получилось послушать трафик: ";
inline constexpr std::string_view kNoTraffic =
    "Игра ни с кем не обменивалась данными. Зайдите в лобби или матч и попробуйте ещё раз";
inline constexpr std::string_view kFakeIP =
    "Адреса серверов подменил другой VPN или ускоритель (например, Clash). Выключите его и попробуйте ещё раз";
inline constexpr std::string_view kOnlyServices =
    "Нашли только мессенджеры и службы Windows: игра ещё не подключилась к своим серверам. Зайдите в лобби или "
    "матч и попробуйте ещё раз";
inline constexpr std::string_view kNoServers =
    "Нашли только адреса домашней сети: игра ещё не подключилась к своим серверам. Зайдите в лобби или матч и "
    "попробуйте ещё раз";
inline constexpr std::string_view kAddLabel = "Добавление игры";
}  // namespace learntext

// The rows shown for the traced addresses: the ones sent first, then the
// skipped ones with their reason, each group in the trace's order; at most 12.
std::vector<FoundView> foundViews(const std::vector<Found>& rows);

// What the traced rows give to send: the endpoints without an address class,
// in the trace's order. When none, fakeIP tells whether a row was "fake-ip".
std::vector<apitypes::LearnedTarget> learnTargets(const std::vector<Found>& rows, bool& fakeIP);

// The names to listen to. When picked and the game's own names are known:
// the first of them that runs (picked becomes false), else the running name
// and every own name unlike it. Otherwise the running name alone.
std::vector<std::string> listenNames(const std::string& running, bool& picked, const std::vector<std::string>& catalog,
                                     const std::function<bool(std::string_view)>& isRunning);

}  // namespace velmo::learn
