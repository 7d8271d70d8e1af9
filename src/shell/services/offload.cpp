#include "shell/services/offload.hpp"

#include <glib.h>

#include <asio/post.hpp>

namespace shell::services {

namespace {

gboolean run_job(gpointer data) {
  (*static_cast<Offload::Job*>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Offload::Job*>(data); }

}  // namespace

Offload::Offload(runtime::TaskPool& pool)
    : pool_(&pool), strand_(std::make_shared<runtime::TaskPool::Strand>(pool.make_strand())) {}

void Offload::work(Job job) const {
  if (pool_ == nullptr) return job();
  pool_->post(std::move(job));
}

void Offload::serial(Job job) const {
  if (pool_ == nullptr) return job();
  asio::post(*strand_, std::move(job));
}

void Offload::main(Job job) const {
  if (pool_ == nullptr) return job();
  // Always queued to the default main context (g_main_context_invoke would run it here, on
  // the worker, whenever the main thread is not inside an iteration at that moment).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new Job(std::move(job)), free_job);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace shell::services
