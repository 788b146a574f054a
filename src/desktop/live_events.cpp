#include "desktop/live_events.h"

#include "base/strings.h"
#include "desktop/texts.h"

namespace velmo::desktop {

std::string relayName(const apitypes::RelayParams& r) {
  std::string out;
  for (const std::string* part : {&r.City, &r.Provider}) {
    if (part->empty()) continue;
    if (!out.empty()) out += " · ";
    out += *part;
  }
  return out.empty() ? r.Node : out;
}

std::string locative(std::string_view city) {
  if (city == "Москва") return "Москве";
  if (city == "Амстердам") return "Амстердаме";
  if (city == "Франкфурт") return "Франкфурте";
  if (city == "Санкт-Петербург") return "Санкт-Петербурге";
  return std::string(city);
}

EventOutcome translateEvent(const session::Event& e, std::string_view city, bool signedIn) {
  EventOutcome out;
  auto post = [&](const char* kind, std::string text, std::string note) {
    out.events.push_back({0, kind, std::move(text), std::move(note)});
  };
  const std::string c(city);
  if (e.Kind == "connected") {
    post("good", "Туннель поднят · вход " + c, "Игровой трафик идёт через наш сервер в " + locative(c) + ".");
  } else if (e.Kind == "port") {
    post("warn", Cat("Вход ", c, " молчит на порту ", e.From),
         Cat("Пробуем порт ", e.To, ": некоторые сети пропускают только его."));
  } else if (e.Kind == "port_ok") {
    post("good", Cat("Вход ", c, " отвечает на порту ", e.To),
         "Эта сеть закрывает обычный порт Velmo, и туннель идёт через этот. На пинг это не влияет.");
  } else if (e.Kind == "degraded") {
    out.failing = true;
    post("warn", "Вход " + c + " не отвечает", "Ищем замену, маршрут до сервера игры сохраняем.");
  } else if (e.Kind == "failover") {
    out.failover = true;
    post("good", "Переключились на вход " + c, "Сервер игры видит прежний адрес, матч не прерван.");
    if (e.Relay)
      post("good", "Второй вход: " + relayName(*e.Relay),
           texts::kRelayNote);
  } else if (e.Kind == "captured") {
    std::string text = "Другой VPN";
    if (!e.Message.empty()) text += " (" + e.Message + ")";
    text += " забрал трафик компьютера";
    post("warn", std::move(text), "Игры и программы идут мимо Velmo. Выключите его.");
  } else if (e.Kind == "released") {
    post("good", "Другой VPN выключился", "Игры и программы снова идут через Velmo.");
  } else if (e.Kind == "failover_failed") {
    if (e.Code == "account_blocked" || e.Code == "readdressed") {
      out.end = e.Code;
    } else if (signedIn) {
      post("warn", "Запасной вход пока не найден", e.Message);
    } else {
      out.end = "unauthorized";
    }
  }
  return out;
}

}  // namespace velmo::desktop
