// The desktop package's user texts: the failures the page shows, the notices
// of a live session and the advice about the home network. Each stands exactly
// as the user reads it; a text built from pieces keeps each piece here, with
// the spaces and punctuation around the name or number that goes between.
#pragma once

namespace velmo::desktop::texts {

// The account.
inline constexpr const char* kSignIn = "Войдите в аккаунт";
inline constexpr const char* kSignInAgain = "Войдите снова";
inline constexpr const char* kSignInToReport = "Войдите в аккаунт, чтобы отправить отчёт";
inline constexpr const char* kNotRegistered = "Сервер не добавил компьютер, попробуйте ещё раз";
inline constexpr const char* kEmailTooLong = "Такого адреса почты не бывает: он слишком длинный";
// A change that the state file did not take (the cause follows).
inline constexpr const char* kNotSaved = "Изменение не сохранилось, Velmo оставил всё как было: ";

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
inline constexpr const char* kMainBusy = "Velmo на главной ещё меняет ускорение. Попробуйте через пару секунд";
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

// The account and the reports: what failed, before the server's answer.
inline constexpr const char* kCodeNotSent = "Код не отправлен";
inline constexpr const char* kCodeLetter = "Письмо с кодом";
inline constexpr const char* kSignInStep = "Вход";
inline constexpr const char* kAccountStep = "Аккаунт";
inline constexpr const char* kDetachComputer = "Отключение компьютера";
inline constexpr const char* kReportStep = "Отчёт";
inline constexpr const char* kReportNotSent = "Отчёт не отправлен";
inline constexpr const char* kEdgesStep = "Узлы сети";
inline constexpr const char* kPingForecastStep = "Прогноз пинга";

// The server's answers and the settings.
inline constexpr const char* kServerInternal = "Ошибка на сервере Velmo. Мы уже видим её в журнале, попробуйте ещё раз";
inline constexpr const char* kNoFreeRoute =
    "Сейчас нет свободного маршрута до этого региона. Попробуйте другой регион или повторите через минуту";
inline constexpr const char* kTooManyRequests = "Слишком много попыток, попробуйте позже";
inline constexpr const char* kTooManyFixedRegions = "Свой регион задан уже для ";
inline constexpr const char* kTooManyFixedRegionsTail =
    " игр — больше не сохранить. Верните «Авто» там, где он не нужен";
inline constexpr const char* kDefaultComputerName = "Компьютер";

// Live acceleration: the start and its first notices.
inline constexpr const char* kStartStep = "Запуск ускорения";
inline constexpr const char* kTunnelFailed = "Не удалось включить туннель: ";
inline constexpr const char* kServerTooOld =
    "Серверу Velmo пока не хватает обновления для этого режима. Мы уже "
    "выкладываем его — повторите через несколько минут";
inline constexpr const char* kNotLearned =
    "Серверы этой игры ещё не изучены: нажмите «Изучить» или включите «Игры целиком» "
    "в Опциях";
inline constexpr const char* kProgramsName = "Программы";
inline constexpr const char* kAdaptiveReady = "Адаптивный маршрут: готовы все серверы игры (";
inline constexpr const char* kAdaptiveReadyNote =
    "Каждый сервер идёт своим лучшим путём, игра сама выберет, где играть. Перенесёт на другой сервер — "
    "ускорение не прервётся. ";
inline constexpr const char* kMatchServer = "Сервер матча: ";
inline constexpr const char* kChosenByYou = "Выбран вами. Остальные серверы ";
inline constexpr const char* kOfTheGame = "игры";
inline constexpr const char* kClosedWhileRunning = " закрыты, пока идёт ускорение: игра найдёт матч только здесь.";
inline constexpr const char* kGamePicksCity = "Город матча выбирает игра";
inline constexpr const char* kDoesNotLetPick = " не даёт выбрать ";
inline constexpr const char* kInItsSettings =
    " в своих настройках: матч найдётся там, где решит игра, и пойдёт через Velmo в любом городе.";
inline constexpr const char* kSecondEntry = "Второй вход: ";
inline constexpr const char* kProgramsWhole = "Программы идут через Velmo целиком: ";
inline constexpr const char* kProgramsWholeNote =
    "Весь их трафик, с первого пакета и на любой сервер, идёт через наш сервер. Остальные программы Velmo "
    "сразу отдаёт в интернет напрямую.";
inline constexpr const char* kAllServersOfGame = "все серверы игры";
inline constexpr const char* kRouteVia = "через ";
inline constexpr const char* kUpdatesSlowed = "Обновления Windows — не быстрее 2 Мбит/с до конца матча";
inline constexpr const char* kUpdatesSlowedNote =
    "Чтобы фоновая загрузка не забивала канал. После матча вернём как было. Выключить: «Опции» → «Тише "
    "обновления Windows».";

// Live acceleration: the tunnel's entries and another VPN.
inline constexpr const char* kTunnelUp = "Туннель поднят · вход ";
inline constexpr const char* kTrafficGoesVia = "Игровой трафик идёт через наш сервер в ";
inline constexpr const char* kEntry = "Вход ";
inline constexpr const char* kSilentOnPort = " молчит на порту ";
inline constexpr const char* kTryPort = "Пробуем порт ";
inline constexpr const char* kTryPortWhy = ": некоторые сети пропускают только его.";
inline constexpr const char* kAnswersOnPort = " отвечает на порту ";
inline constexpr const char* kPortChangedNote =
    "Эта сеть закрывает обычный порт Velmo, и туннель идёт через этот. На пинг это не влияет.";
inline constexpr const char* kNotAnswering = " не отвечает";
inline constexpr const char* kLookingForSpare = "Ищем замену, маршрут до сервера игры сохраняем.";
inline constexpr const char* kSwitchedToEntry = "Переключились на вход ";
inline constexpr const char* kSwitchedNote = "Сервер игры видит прежний адрес, матч не прерван.";
inline constexpr const char* kOtherVpn = "Другой VPN";
inline constexpr const char* kOtherVpnTookTraffic = " забрал трафик компьютера";
inline constexpr const char* kOtherVpnNote = "Игры и программы идут мимо Velmo. Выключите его.";
inline constexpr const char* kOtherVpnOff = "Другой VPN выключился";
inline constexpr const char* kOtherVpnOffNote = "Игры и программы снова идут через Velmo.";
inline constexpr const char* kNoSpareEntry = "Запасной вход пока не найден";

// Live acceleration: routes that change during the match.
inline constexpr const char* kShorterRoute = ": маршрут короче";
inline constexpr const char* kExit = "Выход ";
inline constexpr const char* kInsteadOf = " вместо ";
inline constexpr const char* kFasterNote = ": так быстрее. Соединения, которые уже идут, остаются на прежнем пути.";
inline constexpr const char* kEntryLower = "вход ";
inline constexpr const char* kToExit = " → выход ";
inline constexpr const char* kShortPathVia = "Игра пошла коротким путём: через ";
inline constexpr const char* kShortPathNote = "Матч на прежнем сервере, а пакеты идут через ретрансляторы Valve в ";
inline constexpr const char* kShortPathExit = " и дальше по сети Valve. Выход ";
inline constexpr const char* kGameOnServer = "Игра на сервере: ";
inline constexpr const char* kRouteLabel = "Маршрут: ";
inline constexpr const char* kOthersReady =
    ". Остальные серверы игры тоже готовы: если игра перенесёт матч, ускорение не прервётся.";
inline constexpr const char* kGameMovedTo = "Игра перешла на сервер: ";
inline constexpr const char* kRouteWasReady = "Маршрут к нему был готов заранее: ";
inline constexpr const char* kNotInterrupted = ". Ускорение не прерывалось.";
inline constexpr const char* kUnlockFound = "Матч найден: открыли путь короче через ";
inline constexpr const char* kToServersIn = "До серверов в ";
inline constexpr const char* kViaRelaysIn = " через ретрансляторы Valve в ";
inline constexpr const char* kValveNetAbout = " и сеть Valve — около ";
inline constexpr const char* kMsInsteadOf = " мс вместо ";
inline constexpr const char* kUnlockNote =
    ". Игра перейдёт на этот путь сама, матч не прервётся. После матча снова закроем: следующий матч "
    "будет здесь же.";
inline constexpr const char* kMatchOver = "Матч закончился: снова только ";
inline constexpr const char* kRelaysIn = "Ретрансляторы в ";
inline constexpr const char* kRelaysClosed = " снова закрыты: следующий матч игра найдёт только здесь.";

// Live acceleration: servers learned during the match.
inline constexpr const char* kNewServer = "Новый сервер игры: ";
inline constexpr const char* kRouteReadyExit = "Маршрут готов: выход ";
inline constexpr const char* kFoundByPlayers =
    ". Игроки Velmo нашли его во время матчей, теперь игра идёт туда через Velmo.";
inline constexpr const char* kServerSilent = "Сервер игры не отвечает через Velmo";
inline constexpr const char* kWentDirect =
    "Игра пошла напрямую, как без Velmo, чтобы матч не прервался. Отправьте отчёт из «Настроек» — "
    "разберёмся, что мешает пути через ";
inline constexpr const char* kOurExit = "наш выход";
inline constexpr const char* kExitLower = "выход ";
inline constexpr const char* kGoesWithGame = " идёт вместе с игрой";
inline constexpr const char* kGameTalksVia = "Игра говорит через ";
inline constexpr const char* kGoesWithGameNote =
    " (например, голосовой чат): ведём и его через наш сервер за рубежом. Уже идущий разговор перейдёт, "
    "когда вы переподключитесь к голосовому каналу.";
inline constexpr const char* kFoundServers = "Нашли серверы игры, которые шли мимо Velmo";
inline constexpr const char* kFoundServer = "Нашли сервер игры, который шёл мимо Velmo";
inline constexpr const char* kWentPastOne = "который шёл мимо Velmo";
inline constexpr const char* kNewOne = "новый для Velmo";
inline constexpr const char* kWentPastMany = "которые шли мимо Velmo";
inline constexpr const char* kNewMany = "новые для Velmo";
inline constexpr const char* kMatchUntouched = "Матч уже идёт — его не трогаем";
inline constexpr const char* kMatchUntouchedNote =
    "Перевести идущий матч на другой путь нельзя: сервер игры увидит новый адрес и выкинет вас. Этот матч "
    "доиграет напрямую, следующий пойдёт через Velmo.";
inline constexpr const char* kLearnedWhole =
    "Игра и так идёт через Velmo целиком. Сервер запомнили для всех игроков: выход к нему теперь выбирается "
    "по замерам.";
inline constexpr const char* kLearnedAdded =
    "Добавили их в игру для всех игроков Velmo. Идущий матч не трогаем, чтобы сервер не выкинул вас из игры: "
    "следующий матч на этих серверах пойдёт через Velmo.";

// The game's own city setting.
inline constexpr const char* kCityInSettings = "Город записан в настройки самой игры: ";
inline constexpr const char* kSearchesOnlyIn = " ищет матчи только в ";
inline constexpr const char* kNothingClosed =
    ". Ничего не закрываем: если матч найдётся в другом городе (в отряде город выбирает "
    "лидер), он тоже пойдёт через Velmo.";
inline constexpr const char* kRestartGame = "Перезапустите игру — сервер матча: ";
inline constexpr const char* kReadsAtStart =
    " читает эту настройку при запуске, а игра уже открыта: до перезапуска город она выбирает сама. ";

// The home network: where the ping jumps.
inline constexpr const char* kIspSpikes = "Скачки у провайдера: его шлюз отвечает до ";
inline constexpr const char* kMs = " мс";
inline constexpr const char* kIspSpikesNote =
    "Задержка появляется сразу за вашим компьютером, в сети провайдера, и маршрут её не уберёт. Если так "
    "часто, напишите провайдеру: скачки до его шлюза — его зона.";
inline constexpr const char* kWifiSpikes = "Скачки из-за Wi-Fi: до роутера до ";
inline constexpr const char* kMsOpen = " мс (";
inline constexpr const char* kWifiSpikesLead = "Пинг прыгает ещё в квартире, до выхода в интернет. ";
inline constexpr const char* kWifiSpikesNote =
    "Пинг прыгает ещё в квартире, до выхода в интернет, — маршрут это не исправит. Подключите компьютер к "
    "роутеру кабелем. Если кабеля нет: сядьте ближе к роутеру, выберите сеть 5 ГГц вместо 2,4 ГГц и "
    "отключите от Wi-Fi лишние устройства на время игры.";
inline constexpr const char* kMobileSpikes = "Скачки мобильной сети: до модема до ";
inline constexpr const char* kMobileSpikesNote =
    "Мобильный интернет скачет сам по себе, и маршрут это не исправит. Если можно, играйте по кабелю или "
    "через Wi-Fi домашнего роутера.";
inline constexpr const char* kRouterSpikes = "Скачки в домашней сети: роутер отвечает до ";
inline constexpr const char* kRouterSpikesNote =
    "Роутер не успевает: обычно его грузят загрузки на других устройствах — телевизор, телефоны, торренты. "
    "Поставьте их на паузу или перезагрузите роутер.";

// Wi-Fi: the link, the advice and the game mode.
inline constexpr const char* kBand24 = "2,4 ГГц";
inline constexpr const char* kBand5 = "5 ГГц";
inline constexpr const char* kBand6 = "6 ГГц";
inline constexpr const char* kSignal = "сигнал ";
inline constexpr const char* kMbps = " Мбит/с";
inline constexpr const char* kUse5GHz =
    "Ваш роутер раздаёт и 5 ГГц — подключитесь к этой сети: там шире канал и нет соседей.";
inline constexpr const char* kCrowdedChannel = "На вашем канале 2,4 ГГц ещё ";
inline constexpr const char* kCrowdedChannelTail =
    " сетей соседей: включите в роутере 5 ГГц или смените канал на 1, 6 или 11.";
inline constexpr const char* kWeakSignal =
    "Сигнал слабый: поставьте роутер ближе или в прямой видимости, без стен и шкафов между ним и компьютером.";
inline constexpr const char* kSlowLink = "Связь с роутером всего ";
inline constexpr const char* kSlowLinkTail = " Мбит/с: любая загрузка в квартире ставит пакеты игры в очередь.";
inline constexpr const char* kCableBest = "Надёжнее всего — кабель от роутера к компьютеру.";
inline constexpr const char* kNoScanNote =
    "Windows не ищет другие сети (каждый такой поиск — скачок пинга) и не усыпляет Wi-Fi между пакетами";
inline constexpr const char* kWmmNote = "пакеты игры идут в быструю очередь роутера (WMM), впереди загрузок в квартире";
inline constexpr const char* kWifiGameMode = "Wi-Fi в режиме игры";
inline constexpr const char* kUntilMatchEnd = "До конца матча ";
inline constexpr const char* kNoteAnd = ", а ";
inline constexpr const char* kAfterMatchBack = ". После матча всё вернётся само.";

// The line watch: other programs loading the line.
inline constexpr const char* kOtherPrograms = "Другие программы";
inline constexpr const char* kNamesAnd = " и ";
inline constexpr const char* kUploadsOne = "отдаёт";
inline constexpr const char* kDownloadsOne = "качает";
inline constexpr const char* kUploadsMany = "отдают";
inline constexpr const char* kDownloadsMany = "качают";
inline constexpr const char* kPingJumps = "Пинг скачет: ";
inline constexpr const char* kTooMuchForWifi = " — вашему Wi-Fi это много";
inline constexpr const char* kPauseOnWifi =
    "Поставьте загрузку на паузу до конца матча: Wi-Fi до роутера сейчас пропускает мало, и даже эта загрузка "
    "ставит пакеты игры в очередь.";
inline constexpr const char* kWifiNow = " Сейчас: ";
inline constexpr const char* kPauseOnSlowLine =
    "Поставьте загрузку на паузу до конца матча: на медленном канале она забивает очередь в роутере, и пинг "
    "скачет при любом маршруте.";
inline constexpr const char* kUpdatesAlreadySlowed =
    "Velmo уже притормозил обновления Windows на время матча: скачки скоро уйдут. После матча вернём как было.";
inline constexpr const char* kPostponeUpdates =
    "Обновления Windows можно отложить: «Параметры» → «Центр обновления Windows» → «Приостановить». Или "
    "включите в Velmo «Опции» → «Тише обновления Windows».";
inline constexpr const char* kSteamPause =
    "В Steam: «Настройки» → «Загрузки» → выключите «Разрешать загрузки во время игры», или поставьте загрузку "
    "на паузу.";
inline constexpr const char* kTorrentPause =
    "Поставьте торрент на паузу до конца матча: он забивает канал в обе стороны.";
inline constexpr const char* kUploadPause =
    "Отдача забивает канал к провайдеру, а по нему же уходят пакеты игры. Поставьте синхронизацию или раздачу "
    "на паузу до конца матча.";

// The main screen and its add window.
inline constexpr const char* kTcpOne = "TCP-соединение";
inline constexpr const char* kTcpFew = "TCP-соединения";
inline constexpr const char* kTcpMany = "TCP-соединений";
inline constexpr const char* kChatSubAms = "сообщения, звонки и файлы · через Амстердам";
inline constexpr const char* kVoiceSubAms = "голос и чат · через Амстердам";
inline constexpr const char* kMainFull = "На главной уже ";
inline constexpr const char* kMainFullTail = " программ — больше не поместится. Уберите лишние";
inline constexpr const char* kGamesOnPlay =
    "Игры ускоряются на экране «Играть»: там маршрут до сервера матча, пинг и потери. Главная — для программ";
inline constexpr const char* kViaVelmo = "через Velmo";
inline constexpr const char* kProgramKind = "программа";
inline constexpr const char* kChatWhat = "сообщения, звонки и файлы";
inline constexpr const char* kVoiceWhat = "голос и чат";

// The install and the update.
inline constexpr const char* kNoFolderPicker = "Выбор папки недоступен";
inline constexpr const char* kWhereToInstall = "Куда установить Velmo";
inline constexpr const char* kInstallFailed = "Не удалось установить: ";
inline constexpr const char* kVelmoStartFailed = "Не удалось запустить Velmo: ";
inline constexpr const char* kMenuShortcut = "ярлык в меню";
inline constexpr const char* kInstallRecord = "запись об установке";
// The description of the shortcuts and the launcher.
inline constexpr const char* kShortcutComment = "Velmo: ниже пинг в играх";
inline constexpr const char* kUpdateFileName = "имя файла ";
inline constexpr const char* kUpdateVersion = "версия ";
inline constexpr const char* kUpdateNotInstalled = "Обновление не установилось: ";
inline constexpr const char* kUpdateNotStarted = "Обновление установлено, но не запустилось: ";
inline constexpr const char* kStartAgain = ". Запустите Velmo ещё раз";
inline constexpr const char* kUpdateNotSaved = "Обновление не сохранилось: ";
inline constexpr const char* kUpdaterFailed = "Не удалось запустить установщик: ";

// Texts the headers of the package name for their callers and tests
// (installer.h, install.h, update.h, uierror.h, games.h, main/items.h).
inline constexpr const char* kCatalogLabel = "Список игр";
inline constexpr const char* kRulesLabel = "Правила игры";
inline constexpr const char* kNotADiskFolder = "выберите папку на диске этого компьютера";
inline constexpr const char* kWindowsFolder = "в папку Windows ставить нельзя, выберите другую";
inline constexpr const char* kPathTooLong = "слишком длинный путь, выберите папку покороче";
inline constexpr const char* kUnsafeAncestor = "папку выше может изменить другой пользователь, выберите другую: ";
inline constexpr const char* kLinkInPath = "в пути к папке есть ссылка, выберите папку без ссылок: ";
inline constexpr const char* kFolderSigns = "в пути к папке не должно быть знаков % и !, выберите другую";
inline constexpr const char* kUpdateCaption = "Обновление Velmo";
inline constexpr const char* kUninstallCaption = "Удаление Velmo";
inline constexpr const char* kUninstallQuestion = "Удалить Velmo с этого компьютера?";
inline constexpr const char* kUninstallDone = "Velmo удалён. Спасибо, что играли с нами!";
inline constexpr const char* kFarWhy = "Работает в России с ограничениями: ведём только через сервер за рубежом.";
inline constexpr const char* kOfflineMsg = "Нет связи с сервером Velmo. Проверьте интернет: игры без ускорения работают как обычно";
inline constexpr const char* kExpiredMsg = "Вход устарел, войдите снова";
inline constexpr const char* kTooLarge = "файл слишком большой";
inline constexpr const char* kBadSignatureText = "подпись повреждена";
inline constexpr const char* kUnsigned = "файл не подписан Velmo, установка отменена";
// The version the downloaded program carries, against the manifest's.
inline constexpr const char* kUpdateNoVersion = "в файле не записана его версия, установка отменена";
inline constexpr const char* kUpdateOtherVersion = "в файле версия ";
inline constexpr const char* kUpdateNotAnnounced = ", а объявлена ";
inline constexpr const char* kUpdateCancelled = ", установка отменена";

}  // namespace velmo::desktop::texts
