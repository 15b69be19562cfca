#include "printer/setup.hpp"

#include "common/log.hpp"
#include "common/safe_path.hpp"
#include "printer/factory.hpp"
#include "printer/store.hpp"
#include "printer/worker.hpp"

namespace lumivista {

namespace {

// Set-up lines come from the printer service's entry module.
constexpr const char* kTarget = "lumivista_printer";

std::string_view driver_name(PrinterModel model) {
  const DriverRow* row = service_driver(model);
  return row ? row->type_name : "Printer";
}

}  // namespace

ModePaperTypes paper_types_for_mode(PrintMode mode, PrinterModel model,
                                    const std::optional<std::vector<std::string>>& own) {
  bool wide = is_wide(model);
  switch (mode) {
    case PrintMode::Race: return own;
    case PrintMode::NarrowFirst:
      return std::optional<std::vector<std::string>>(wide ? std::vector<std::string>{"large"} : narrow_paper_types());
    case PrintMode::WideOnly:
      if (!wide) return PaperTypesBlocked{};
      return std::optional<std::vector<std::string>>{};
  }
  return own;
}

std::vector<WorkerHandle> build_print_workers(const Config& config, const std::filesystem::path& pending,
                                              const std::filesystem::path& done,
                                              std::shared_ptr<const http::Client> client,
                                              const WorkerOptions& options) {
  // Loaded and migrated under the file's lock, so a profile another program
  // saves meanwhile is neither lost nor overwritten.
  auto path = printers_json_path();
  PrinterStore store;
  std::vector<std::string_view> saved_steps;  // logged once their change is saved
  auto migrate = [&](PrinterStore& s) {
    bool changed = false;
    auto step = [&](bool step_changed, std::string_view line) {
      if (!step_changed) return;
      changed = true;
      saved_steps.push_back(line);
    };
    step(s.ensure_builtin_profiles(config), "builtin 프로파일 반영 완료");
    step(s.apply_default_paper_types(), "paper_types 기본값 마이그레이션 완료");
    step(s.apply_default_print_heights(), "print_height 기본값 마이그레이션 완료");
    return changed;
  };
  auto migrated = PrinterStore::update(path, [&](PrinterStore& s) {
    bool changed = false;
    if (s.data.printers.empty()) {
      log::info(kTarget, "printers.json 비어있음 → legacy [bixolon] 마이그레이션");
      s.data.printers = {PrinterProfile::default_profile(config.bixolon)};
      changed = true;
    } else {
      log::info(kTarget, "printers.json 로드: {}개 프로파일", s.data.printers.size());
    }
    changed = migrate(s) || changed;
    store = s;  // what this run works with, saved or not
    return changed;
  });
  if (migrated) {
    for (auto line : saved_steps) log::info(kTarget, "{}", line);
  } else if (migrated.error().step == StoreUpdateError::Step::Save) {
    log::warn(kTarget, "마이그레이션 저장 실패: {}", migrated.error().error.to_string());
  } else {
    log::warn(kTarget, "printers.json 로드 실패: {} — legacy 마이그레이션", migrated.error().error.to_string());
    // Keep the operator's unreadable file as it is: this run works on the
    // legacy default profile in memory and saves nothing.
    store = PrinterStore{path, {{PrinterProfile::default_profile(config.bixolon)}}};
    migrate(store);
  }

  PrintMode mode = DisplaySettings::load().print_mode;
  log::info(kTarget, "인쇄 모드: {}", enum_name(mode));

  std::vector<PrintWorker> workers;
  for (const auto& profile : store.data.printers) {
    if (!profile.enabled) {
      log::info(kTarget, "[{}] disabled → 워커 생성 스킵", profile.id);
      continue;
    }
    // The id ends every claim name: one that cannot be part of a file name
    // would make every claim fail, again and again.
    if (!is_safe_path_component(profile.id)) {
      log::warn(kTarget, "[{}] 프로파일 id 가 비었거나 파일 이름에 쓸 수 없음 → 워커 생성 스킵",
                profile.id);
      continue;
    }
    auto types = paper_types_for_mode(mode, profile.model, profile.accepted_paper_types);
    if (std::holds_alternative<PaperTypesBlocked>(types)) {
      log::info(kTarget, "[{}] 모드 {} 가 {} 차단 → 워커 생성 스킵", profile.id, enum_name(mode),
                model_type_name(profile.model));
      continue;
    }
    auto accepted = std::get<std::optional<std::vector<std::string>>>(types);
    if (accepted) {
      const auto own = profile.accepted_paper_types.value_or(std::vector<std::string>{});
      if (*accepted != own) {
        log::info(kTarget, "[{}] 모드 적용 후 accepted_paper_types: {} (프로파일 원본: {})", profile.id,
                  format_paper_types(*accepted), format_paper_types(profile.accepted_paper_types));
      }
    }
    auto printer = create_printer(profile, config.image_processing);
    if (!printer) {
      log::warn(kTarget, "[{}] {} 생성 실패 → 스킵: {}", profile.id, driver_name(profile.model),
                printer.error().to_string());
      continue;
    }
    log::info(kTarget, "워커 생성: [{}] {} ({}, width={})", profile.id, profile.name, model_type_name(profile.model),
              profile.print_width);
    PrintWorker worker;
    worker.label = profile.id;
    worker.pending_dir = pending;
    worker.done_dir = done;
    worker.accepted_paper_types = std::move(accepted);
    worker.client = client;
    worker.printer = std::move(*printer);
    worker.idle_ms = options.idle_ms;
    worker.sleeper = options.sleeper;
    worker.clock = options.clock;
    worker.held = options.held;
    workers.push_back(std::move(worker));
  }

  // Every worker is known before the first starts, so none files a picture
  // its printer cannot print while another that could is still to come.
  std::vector<std::optional<std::vector<std::string>>> accepted;
  for (const auto& w : workers) accepted.push_back(w.accepted_paper_types);
  auto refusals = std::make_shared<PictureRefusals>(std::move(accepted));
  std::vector<WorkerHandle> handles;
  for (size_t i = 0; i < workers.size(); ++i) {
    PrintWorker& worker = workers[i];
    worker.refusals = refusals;
    worker.number = i;
    std::string label = worker.label;
    auto stop = worker.stop;
    handles.push_back(WorkerHandle{std::move(label), stop, std::thread(PrintWorker::run, std::move(worker))});
  }
  return handles;
}

}  // namespace lumivista
