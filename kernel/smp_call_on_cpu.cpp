// A function run in process context on a chosen CPU: a work item bound to
// it, waited for.
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/mm_cpu.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>

namespace {

struct smp_call_on_cpu_struct {
    work_struct work;
    completion done;
    int (*func)(void *);
    void *data;
    int ret;
};

void smp_call_on_cpu_callback(work_struct *work)
{
    auto *sscs = container_of(work, smp_call_on_cpu_struct, work);
    sscs->ret = sscs->func(sscs->data);
    complete(&sscs->done);
}

} // namespace

extern "C" int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *arg, bool)
{
    if (cpu >= NR_CPUS || !mm_cpu_online(cpu))
        return -ENXIO;
    smp_call_on_cpu_struct sscs;
    init_completion(&sscs.done);
    INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
    sscs.func = func;
    sscs.data = arg;
    sscs.ret = 0;
    queue_work_on((int)cpu, system_wq, &sscs.work);
    wait_for_completion(&sscs.done);
    return sscs.ret;
}
