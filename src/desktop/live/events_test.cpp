/*
 * Checks the page texts and flags made from session events, and the naming of relays. One table
 * feeds translateEvent an event, a city and the sign-in state and compares the outcome with the
 * exact Russian text. A change of wording in the shared texts therefore has to be matched here.
 */
#include "desktop/live/events.h"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

// Each event carries both ports, 51820 and 443, but only the port messages print them: "port"
// shows both and "port_ok" just the new one.
session::Event Ev(std::string kind, std::string code = "", std::string msg = "") {
  session::Event e;
  e.Kind = std::move(kind);
  e.Code = std::move(code);
  e.Message = std::move(msg);
  e.From = 51820;
  e.To = 443;
  return e;
}

TEST(LiveEvents, Translation) {
  struct Case {
    session::Event e;
    std::string city;
    bool signedIn;
    std::vector<LiveEvent> want;
    bool failing, failover;
    std::string end;
  };
  // The relay has a city and no provider, so the second message of the failover names the city
  // alone, without a separator or the node id.
  session::Event withRelay = Ev("failover");
  withRelay.Relay = apitypes::RelayParams{"relay-1", "Казань", "", {}};
  // Москва and Рига cover both ways through locative: a listed city is inflected, an unlisted one
  // is not. The failover_failed rows pair codes with sign-in states, so "readdressed" must win
  // even when signed out, while "no_edges" ends the session only then.
  const Case cases[] = {
      {Ev("connected"), "Москва", true,
       {{0, "good", "Туннель поднят · вход Москва", "Игровой трафик идёт через наш сервер в Москве."}}, false, false, ""},
      {Ev("connected"), "Рига", true,
       {{0, "good", "Туннель поднят · вход Рига", "Игровой трафик идёт через наш сервер в Рига."}}, false, false, ""},
      {Ev("port"), "Франкфурт", true,
       {{0, "warn", "Вход Франкфурт молчит на порту 51820", "Пробуем порт 443: некоторые сети пропускают только его."}},
       false, false, ""},
      {Ev("port_ok"), "Франкфурт", true,
       {{0, "good", "Вход Франкфурт отвечает на порту 443",
         "Эта сеть закрывает обычный порт Velmo, и туннель идёт через этот. На пинг это не влияет."}},
       false, false, ""},
      {Ev("degraded"), "Амстердам", true,
       {{0, "warn", "Вход Амстердам не отвечает", "Ищем замену, маршрут до сервера игры сохраняем."}}, true, false, ""},
      {withRelay, "Амстердам", true,
       {{0, "good", "Переключились на вход Амстердам", "Сервер игры видит прежний адрес, матч не прерван."},
        {0, "good", "Второй вход: Казань",
         "Каждый пакет игры идёт сразу двумя путями, через двух провайдеров. Игра берёт тот, что пришёл первым: "
         "скачок или потеря у одного провайдера в игре не видны."}},
       false, true, ""},
      {Ev("captured", "", "OtherVPN"), "", true,
       {{0, "warn", "Другой VPN (OtherVPN) забрал трафик компьютера", "Игры и программы идут мимо Velmo. Выключите его."}},
       false, false, ""},
      {Ev("captured"), "", true,
       {{0, "warn", "Другой VPN забрал трафик компьютера", "Игры и программы идут мимо Velmo. Выключите его."}}, false,
       false, ""},
      {Ev("released"), "", true,
       {{0, "good", "Другой VPN выключился", "Игры и программы снова идут через Velmo."}}, false, false, ""},
      {Ev("failover_failed", "account_blocked"), "", true, {}, false, false, "account_blocked"},
      {Ev("failover_failed", "readdressed"), "", false, {}, false, false, "readdressed"},
      {Ev("failover_failed", "no_edges", "все заняты"), "", true,
       {{0, "warn", "Запасной вход пока не найден", "все заняты"}}, false, false, ""},
      {Ev("failover_failed", "no_edges"), "", false, {}, false, false, "unauthorized"},
      {Ev("something_new"), "", true, {}, false, false, ""},
  };
  for (const auto& c : cases) {
    auto got = translateEvent(c.e, c.city, c.signedIn);
    // LiveEvent's equality covers every field, so this also pins the order of the messages and the
    // time left at 0.
    EXPECT_EQ(got.events, c.want) << c.e.Kind << " " << c.e.Code;
    EXPECT_EQ(got.failing, c.failing) << c.e.Kind;
    EXPECT_EQ(got.failover, c.failover) << c.e.Kind;
    EXPECT_EQ(got.end, c.end) << c.e.Kind << " " << c.e.Code;
  }
}

// Steps down through the fallbacks: both parts, the provider alone, then the node id.
TEST(LiveEvents, RelayName) {
  EXPECT_EQ(relayName({"n1", "Казань", "Таттелеком", {}}), "Казань · Таттелеком");
  EXPECT_EQ(relayName({"n1", "", "Таттелеком", {}}), "Таттелеком");
  EXPECT_EQ(relayName({"n1", "", "", {}}), "n1");
}

}  // namespace
}  // namespace velmo::desktop
