// The desktop package's user texts: the failures the page shows and the
// notices written in more than one place. Each stands exactly as the user
// reads it.
#pragma once

namespace velmo::desktop::texts {

// The account.
inline constexpr const char* kSignIn = "Войдите в аккаунт";
inline constexpr const char* kSignInAgain = "Войдите снова";
inline constexpr const char* kSignInToReport = "Войдите в аккаунт, чтобы отправить отчёт";
inline constexpr const char* kNotRegistered = "Сервер не добавил компьютер, попробуйте ещё раз";

// Live acceleration.
inline constexpr const char* kNotRunning = "Ускорение не включено";
inline constexpr const char* kNoRoute = "У игры нет регионов, куда сейчас есть маршрут";
inline constexpr const char* kNeedAdmin = "Нужны права администратора: запустите Velmo от имени администратора";
inline constexpr const char* kNoSuchGame = "Такой игры нет";
inline constexpr const char* kGameGone = "Этой игры больше нет в списке. Обновите список игр";
inline constexpr const char* kNoSuchRegion = "Такого региона нет";
// The second entry of a session whose packets go two ways.
inline constexpr const char* kRelayNote =
    "Каждый пакет игры идёт сразу двумя путями, через двух провайдеров. Игра берёт тот, что пришёл первым: "
    "скачок или потеря у одного провайдера в игре не видны.";
inline constexpr const char* kProgramsUnavailable = "Ускорение программ пока недоступно";

// The main screen and its add window.
inline constexpr const char* kPickFromList = "Выберите программу из списка";
inline constexpr const char* kNotOnMain = "Этого нет на главной";
inline constexpr const char* kProgramGone = "Этой программы нет в списке. Обновите список игр";
inline constexpr const char* kStartTheGame = "Запустите игру и выберите её в списке программ";
inline constexpr const char* kNothingFound = "На компьютере не нашлось ничего знакомого. Выберите программу сами";
inline constexpr const char* kFarBlocked = "Это работает в России с ограничениями: через Москву его не провести";
inline constexpr const char* kMainEmpty = "Добавьте или включите хотя бы одну игру или программу";
inline constexpr const char* kPlayBusy =
    "Сейчас идёт ускорение на экране «Играть». Остановите его — и включите Velmo здесь";
inline constexpr const char* kAddBetweenMatches = "Добавлять игры можно между матчами: сейчас идёт ускорение";
inline constexpr const char* kNoSuchRoute = "Такого маршрута нет";
inline constexpr const char* kNameTooLong = "Слишком длинное название. Сократите его";
inline constexpr const char* kNoSuchSection = "Такого раздела нет";

// The program, its update and its install (what failed, before the error).
inline constexpr const char* kUpdateNotDownloaded = "Обновление не скачалось: ";
inline constexpr const char* kDesktopShortcut = "ярлык на рабочем столе";
inline constexpr const char* kStartMenuShortcut = "ярлык в меню Пуск";
inline constexpr const char* kRegistry = "реестр";
inline constexpr const char* kFolderRights = "права на папку";
inline constexpr const char* kNoUpdate = "Обновлений нет";
inline constexpr const char* kNoSuchDocument = "Такого документа нет";
inline constexpr const char* kNoBrowser = "Браузер недоступен";

}  // namespace velmo::desktop::texts
