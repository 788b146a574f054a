// The start-up's own texts: error boxes and the web-view runtime's prompts.
#pragma once

#include <string_view>

namespace velmo::startup {

// These constants are views of string literals, which live as long as the program, so they can be
// kept or passed on without a copy.
inline constexpr std::string_view kCaption = "Velmo";
// The text ends in a colon and a space because the cause is joined straight on; without the space
// the two would run together.
inline constexpr std::string_view kNotStarted = "Velmo не запустился: ";
inline constexpr std::string_view kUninstallFailed = "Не удалось удалить Velmo: ";
inline constexpr std::string_view kWindowFailed = "Velmo не смог открыть окно: ";
// The single-instance lock could not be taken (the cause follows).
inline constexpr std::string_view kNoInstanceLock =
    "Velmo не запустился: не удалось проверить, не открыт ли он уже. Две копии сразу теряют настройки друг друга. "
    "Причина: ";
// Windows: the runtime install and the window.
inline constexpr std::string_view kPrepareFailed = "Velmo не смог подготовить Windows к первому запуску: ";
// Opens with a blank line to stand apart from the cause before it, and stops mid-sentence: a
// contact address has to follow.
inline constexpr std::string_view kPrepareAdvice =
    "\n\nПроверьте интернет и запустите Velmo ещё раз. Если не поможет, напишите на ";
// A whole sentence, so unlike kPrepareAdvice it needs nothing after it.
inline constexpr std::string_view kWindowAdviceWindows =
    "\n\nЕсли на компьютере нет Microsoft Edge WebView2, установите его с сайта Microsoft.";
// A file of Velmo's own is missing beside the program (WebView2's loader).
inline constexpr std::string_view kWindowAdviceReinstall =
    "\n\nЭтот файл входит в Velmo: установите Velmo заново.";

// The Windows shell's WebView2 prompts, by role.
struct RuntimePrompts {
  // A member given another text at run time does not own it: that string must outlive the struct.
  std::string_view installRequired =
      "Для окна Velmo нужен компонент Windows «Microsoft Edge WebView2», а на этом компьютере его нет.\n\nНажмите «ОК»: "
      "откроется установщик Microsoft, он скачает и поставит компонент (1–2 минуты). Потом Velmo продолжит сам.";
  std::string_view updateRequired =
      "Компонент Windows «Microsoft Edge WebView2», на котором работает окно Velmo, устарел.\n\nНажмите «ОК»: установщик "
      "Microsoft обновит его (1–2 минуты). Потом Velmo продолжит сам.";
  std::string_view missingCaption = "Velmo: нужен компонент Windows";
  // Lower case and without a full stop, so it reads as a cause after a colon, as in
  // kPrepareFailed.
  std::string_view notInstalled = "компонент Microsoft Edge WebView2 не установлен";
  // A literal separate from kCaption: changing one leaves the other as it was.
  std::string_view errorCaption = "Velmo";
  std::string_view installFailed =
      "Компонент Microsoft Edge WebView2 не установился. Проверьте интернет и запустите Velmo ещё раз.";
  // Unfinished until the lowest accepted version number is added after the last space.
  std::string_view downloadPage =
      "Для Velmo нужен компонент Windows «Microsoft Edge WebView2». Нажмите «ОК», чтобы открыть страницу загрузки "
      "Microsoft. Нужна версия не ниже ";
  std::string_view pressOK = "\n\nНажмите «ОК», чтобы установить.";
  // This text and the two below are complete and take no suffix.
  std::string_view askAdmin =
      "Для Velmo нужен компонент Windows «Microsoft Edge WebView2». Попросите администратора компьютера установить его.";
  std::string_view unsuitableFixed = "Указанный компонент Microsoft Edge WebView2 не подходит для Velmo.";
  std::string_view crashed = "Окно Velmo неожиданно закрылось. Запустите Velmo ещё раз.";
};

}  // namespace velmo::startup
